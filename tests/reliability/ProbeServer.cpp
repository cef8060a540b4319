// The client's process without its window, for the fault and bad-input tests: the client's core
// (the real endpoint, command table and card readers, with the driver libraries beside this
// executable), settings file and log, and on SIGTERM the core's close (endpoint first, then the
// readers within their bound).
// Starting it takes milliseconds where the whole client takes a browser engine, so a test can
// start and kill it a hundred times.
//
//   varnelle-probe [--timeout-ms N] [--linger-ms N]
// Listens on HTTPPORT of cliconfig.ini beside the executable and prints "listening <port>
// <address> <threads before the endpoint>" once it does. On SIGTERM prints "stopped <ms> threads <n>" (the
// time the close took and the threads left afterwards), waits --linger-ms (so that a driver call that
// outlived the close returns while the process still runs), and exits 0.
#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/ClientCore.h"
#include "support/Config.h"
#include "support/Log.h"

namespace varnelle {
namespace {

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The endpoint's I/O threads: one per core the process may run on, at least 2.
int EndpointThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return cores > 2 ? cores : 2;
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
    const auto linger = std::chrono::milliseconds(Option(argc, argv, "--linger-ms", 0));

    // Every thread started from here on leaves the stop signals to sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const ClientConfig config = ReadClientConfig();
    LogBusy.Clear();
    // Print commands are answered and go no further: there is no window to print them.
    TClientCore::Options options;
    options.RequestTimeout = std::chrono::milliseconds(Option(argc, argv, "--timeout-ms", 30000));
    TClientCore core(std::move(options));
    try {
        core.StartHttpServer(config.HTTPPORT);
    } catch (const std::exception& e) {
        std::printf("failed %s\n", e.what());
        return 2;
    }
    // The threads of the process but the endpoint's I/O threads: a sanitizer starts one of its
    // own with the first thread.
    const int baseThreads = ThreadCount() - EndpointThreads();
    std::printf("listening %d %s %d\n", core.BoundPort(), core.BoundAddress().c_str(), baseThreads);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    const auto closing = Clock::now();
    const bool allEnded = core.Close();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing);
    // The endpoint's I/O threads end just after they have said so; give them a moment to be gone.
    int threads = ThreadCount();
    for (int i = 0; i < 100 && threads > baseThreads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads = ThreadCount();
    }
    std::printf("stopped %lld threads %d\n", static_cast<long long>(took.count()), threads);
    std::fflush(stdout);
    std::this_thread::sleep_for(linger);
    // As the client does after giving up on a driver call that has not returned.
    if (!allEnded) EndProcessLeavingThreads(0);
    return 0;
}
