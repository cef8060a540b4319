// varnelle-reader-host <a|b> <folder>: runs one card reader's driver for the client, in a process
// of its own, serving the reader's binding over its standard input and output (one socket). The
// driver library is looked for in <folder> (the client's), then on the system library path. The
// host ends when the client closes the stream, or with the client.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <string>

#include "cards/DriverLibrary.h"
#include "cards/host/HostServer.h"

int main(int argc, char** argv) {
    using namespace varnelle;
    const std::string reader = argc == 3 ? argv[1] : "";
    if (reader != "a" && reader != "b") {
        std::fprintf(stderr, "usage: %s <a|b> <driver folder>\n", argv[0]);
        return 2;
    }
#ifdef __linux__
    // Never outlive the client, even when a driver call hangs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // The stream moves off the standard descriptors: what a driver prints goes to standard error
    // and never into the protocol.
    const int in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(2, 1) < 0) return 3;
    ::close(null);
    host::FdStream stream(in, out, true);
    const std::string folder = argv[2];
    return reader == "a" ? host::ServeElec(stream, MakeElecLibraryFactory(folder))
                         : host::ServeYh(stream, MakeYhLibraryFactory(folder));
}
