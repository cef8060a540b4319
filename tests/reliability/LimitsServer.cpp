// The endpoint alone, for the limits test: the real server and request road over a host whose
// commands do nothing, in a process of its own so that the test can give it an open-file limit.
//   varnelle-limits-server <log dir> <idle ms> <request ms>
// Prints "listening <port> <I/O threads> <connection limit>" once it serves, and
// "stopped <1 when every thread ended>" after SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "endpoint/HttpServer.h"
#include "support/ExeDir.h"

namespace {

struct NoReader final : varnelle::ICardReaderA, varnelle::ICardReaderB {
    int ReadCyCard(std::string&, std::string&) override { return -1; }
    int WriteCyCard(const std::string&) override { return -1; }
    void Release() override {}
    int ReadSqbCard(std::string&, std::string&, std::string&) override { return -1; }
    int WriteSqbCard(const std::string&) override { return -1; }
    void CloseReader() override {}
};

struct QuietHost final : varnelle::ICommandHost {
    varnelle::ICardReaderA& ElecReader() override { return reader; }
    varnelle::ICardReaderB& YhReader() override { return reader; }
    void RequestReceiptPrint(const varnelle::Receipt&) override {}
    void SaveUserNo(const std::string&) override {}
    void OpenLink(const std::string&) override {}
    NoReader reader;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace varnelle;
    if (argc != 4) return 2;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    SetExecutableDirectoryForTesting(argv[1]);
    QuietHost host;
    ServerLimits limits;
    limits.idleTimeout = std::chrono::milliseconds(std::stoi(argv[2]));
    limits.requestTimeout = std::chrono::milliseconds(std::stoi(argv[3]));
    auto server = std::make_unique<THttpServer>(
        "HTTPCLAA0", AsyncRequestHandler([&host](const HttpRequest& request, HttpResponder responder) {
            HandleCommandGet(request, host, std::move(responder));
        }),
        limits);
    server->SetDefaultPort(0);
    try {
        server->Activate();
    } catch (const std::exception& e) {
        std::printf("failed %s\n", e.what());
        return 1;
    }
    std::printf("listening %d %d %zu\n", server->BoundPort(), server->ThreadCount(),
                server->ConnectionLimit());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    const bool ended = server->Deactivate(std::chrono::milliseconds(5000));
    std::printf("stopped %d\n", ended ? 1 : 0);
    std::fflush(stdout);
    return 0;
}
