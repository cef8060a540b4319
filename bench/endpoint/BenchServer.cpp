// The endpoint as the benchmark drives it: the real server and request road, logging on into the
// given folder, with a host whose commands do nothing. Prints the bound port, then serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "endpoint/HttpServer.h"
#include "support/ExeDir.h"

namespace {

class IdleReaderA : public varnelle::ICardReaderA {
public:
    int ReadCyCard(std::string&, std::string&) override { return 0; }
    int WriteCyCard(const std::string&) override { return 0; }
    void Release() override {}
};

class IdleReaderB : public varnelle::ICardReaderB {
public:
    int ReadSqbCard(std::string&, std::string&, std::string&) override { return 0; }
    int WriteSqbCard(const std::string&) override { return 0; }
    void CloseReader() override {}
};

class IdleHost : public varnelle::ICommandHost {
public:
    varnelle::ICardReaderA& ElecReader() override { return a_; }
    varnelle::ICardReaderB& YhReader() override { return b_; }
    void RequestReceiptPrint(const varnelle::Receipt&) override {}
    void SaveUserNo(const std::string&) override {}
    void OpenLink(const std::string&) override {}

private:
    IdleReaderA a_;
    IdleReaderB b_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <log-folder/> <port, 0 for any>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (dir.empty() || dir.back() != '/') dir += '/';
    varnelle::SetExecutableDirectoryForTesting(dir);

    // Signals are taken by sigwait below, not by whichever server thread happens to run.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    IdleHost host;
    std::unique_ptr<varnelle::THttpServer> server;
    try {
        varnelle::StartHttpServer(server, std::stoi(argv[2]), host);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%d\n", server->BoundPort());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    varnelle::StopHttpServer(server);
    return 0;
}
