// The endpoint as the benchmark drives it: the client's core (the real server and request road),
// logging on into the given folder; the benchmark sends no command that reaches a reader, a
// printer or the link opener. Prints the bound port, then serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/ClientCore.h"
#include "support/ExeDir.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <log-folder/> <port, 0 for any>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (dir.empty() || dir.back() != '/') dir += '/';
    varnelle::SetExecutableDirectoryForTesting(dir);
    // wrk is no browser: the endpoint is opened to every caller on loopback, as for a local program.
    if (std::FILE* settings = std::fopen((dir + "cliconfig.ini").c_str(), "wb")) {
        std::fputs("[GlbSet]\r\nHTTPOPEN=1\r\n", settings);
        std::fclose(settings);
    }

    // Signals are taken by sigwait below, not by whichever server thread happens to run.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    varnelle::TClientCore::Options options;
    options.OpenLink = [](const std::string&) {};
    varnelle::TClientCore core(std::move(options));
    try {
        core.StartHttpServer(std::stoi(argv[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%d\n", core.BoundPort());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    core.Close();
    return 0;
}
