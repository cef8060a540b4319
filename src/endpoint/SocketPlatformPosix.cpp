#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

NativeSocket AcceptConnection(NativeSocket listening, AcceptFailure& failure) {
    const int s = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
        failure = AcceptFailure::None;
        return s;
    }
    switch (errno) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            failure = AcceptFailure::RetryLater;
            break;
        case EINVAL:
        case EBADF:
        case ENOTSOCK:
            failure = AcceptFailure::Stopped;
            break;
        default:  // EINTR, ECONNABORTED, EPROTO, network errors passed on from the connection
            failure = AcceptFailure::Retry;
            break;
    }
    return kInvalidSocket;
}

// On Linux a shut-down listening socket fails every accept at once with EINVAL.
void StopAccepting(NativeSocket listening) { ::shutdown(listening, SHUT_RDWR); }

void CloseSocket(NativeSocket s) { ::close(s); }

void ShutdownBoth(NativeSocket s) { ::shutdown(s, SHUT_RDWR); }

}  // namespace varnelle::socket_platform
