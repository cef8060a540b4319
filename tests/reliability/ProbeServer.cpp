// The client's process without its window, for the fault and bad-input tests: the real endpoint,
// command table, card readers (driver libraries beside this executable), settings file and log,
// and on SIGTERM the window's close sequence (endpoint first, then the readers within their bound).
// Starting it takes milliseconds where the whole client takes a browser engine, so a test can
// start and kill it a hundred times.
//
//   varnelle-probe [--timeout-ms N] [--linger-ms N]
// Listens on HTTPPORT of cliconfig.ini beside the executable and prints "listening <port>
// <address> <threads before the endpoint>" once it does. On SIGTERM prints "stopped <ms> threads <n>" (the time the close took
// and the threads left afterwards), waits --linger-ms (so that a driver call that outlived the
// close returns while the process still runs), and exits 0.
#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cards/CardDrivers.h"
#include "cards/ElecReader.h"
#include "cards/YhReader.h"
#include "endpoint/HttpServer.h"
#include "support/CodePage.h"
#include "support/Config.h"
#include "support/LinkOpener.h"
#include "support/Log.h"

namespace varnelle {
namespace {

// The window's share of the commands, as the main window provides it.
class ProbeHost final : public ICommandHost {
public:
    ICardReaderA& ElecReader() override {
        std::lock_guard<std::mutex> lock(readersLock_);
        if (!elec_) elec_ = std::make_unique<TElecReader>(MakeElecDriverFactory());
        return *elec_;
    }
    ICardReaderB& YhReader() override {
        std::lock_guard<std::mutex> lock(readersLock_);
        if (!yh_) yh_ = std::make_unique<TYhReader>(MakeYhDriverFactory());
        return *yh_;
    }
    void RequestReceiptPrint(const Receipt&) override { prints_.fetch_add(1); }
    void SaveUserNo(const std::string& value) override { varnelle::SaveUserNo(value); }
    void OpenLink(const std::string& link) override { varnelle::OpenLink(link); }

    // False when a reader gave up waiting for its command, as the main window's close reports it.
    bool FreeReaders(std::chrono::milliseconds wait) {
        std::lock_guard<std::mutex> lock(readersLock_);
        bool ended = true;
        if (elec_) {
            ended = elec_->Shutdown(wait) && ended;
            elec_.reset();
        }
        if (yh_) {
            ended = yh_->Shutdown(wait) && ended;
            yh_.reset();
        }
        return ended;
    }

private:
    std::mutex readersLock_;
    std::unique_ptr<TElecReader> elec_;
    std::unique_ptr<TYhReader> yh_;
    std::atomic<long> prints_{0};
};

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

long Option(int argc, char** argv, const char* name, long def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
    return def;
}

}  // namespace
}  // namespace varnelle

int main(int argc, char** argv) {
    using namespace varnelle;
    using Clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::milliseconds(Option(argc, argv, "--timeout-ms", 30000));
    const auto linger = std::chrono::milliseconds(Option(argc, argv, "--linger-ms", 0));

    // Every thread started from here on leaves the stop signals to sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const ClientConfig config = ReadClientConfig();
    LogBusy.Clear();
    ProbeHost host;
    std::unique_ptr<THttpServer> FHttpServer = std::make_unique<THttpServer>(
        "HTTPCLAA" + std::to_string(config.HTTPPORT),
        [&host](const HttpRequest& request, HttpReply& reply) { return HandleCommandGet(request, host, reply); },
        timeout);
    FHttpServer->SetDefaultPort(config.HTTPPORT);
    try {
        FHttpServer->Activate();
    } catch (const std::exception& e) {
        std::printf("failed %s\n", e.what());
        return 2;
    }
    // The threads of the process but the endpoint's listening one: a sanitizer starts one of its
    // own with the first thread.
    const int baseThreads = ThreadCount() - 1;
    std::printf("listening %d %s %d\n", FHttpServer->BoundPort(), FHttpServer->BoundAddress().c_str(), baseThreads);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    const auto closing = Clock::now();
    bool allEnded = StopHttpServer(FHttpServer);
    allEnded = host.FreeReaders(std::chrono::milliseconds(3000)) && allEnded;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing);
    // Connection threads end just after they have said so; give them a moment to be gone.
    int threads = ThreadCount();
    for (int i = 0; i < 100 && threads > baseThreads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads = ThreadCount();
    }
    std::printf("stopped %lld threads %d\n", static_cast<long long>(took.count()), threads);
    std::fflush(stdout);
    std::this_thread::sleep_for(linger);
    if (!allEnded) {
        // As the client does after giving up on a thread: end without tearing down what it uses.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
