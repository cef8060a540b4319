#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "endpoint/SocketPlatform.h"

namespace varnelle::socket_platform {

namespace {
void SetCloseOnExec(NativeSocket s) {
    const int flags = ::fcntl(s, F_GETFD);
    if (flags >= 0) ::fcntl(s, F_SETFD, flags | FD_CLOEXEC);
}
}  // namespace

void PrepareListeningSocket(NativeSocket s, boost::system::error_code& ec) {
    SetCloseOnExec(s);
    // On Linux this only allows a restart while old connections linger in TIME_WAIT; a second
    // listener on the same port is still refused.
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    ec.clear();
}

void PrepareConnectionSocket(NativeSocket s) { SetCloseOnExec(s); }

void ShutdownBoth(NativeSocket s) { ::shutdown(s, SHUT_RDWR); }

std::size_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        // An unlimited hard limit is not a value the kernel takes for descriptors.
        if (raised.rlim_max == RLIM_INFINITY) raised.rlim_max = 1 << 20;
        raised.rlim_cur = raised.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

int UsableCores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace varnelle::socket_platform
