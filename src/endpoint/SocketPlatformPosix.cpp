#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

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

}  // namespace varnelle::socket_platform
