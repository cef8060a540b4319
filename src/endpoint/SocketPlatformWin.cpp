#include <winsock2.h>

#include "endpoint/SocketPlatform.h"

namespace varnelle::socket_platform {

void PrepareListeningSocket(NativeSocket s, boost::system::error_code& ec) {
    // SO_REUSEADDR would let another program bind the same port on Windows; the exclusive form
    // makes a second copy of the client fail to start instead.
    BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
        ec.assign(::WSAGetLastError(), boost::system::system_category());
        return;
    }
    // Sockets are not inherited by programs the client starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    ec.clear();
}

void PrepareConnectionSocket(NativeSocket s) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

NativeSocket AcceptConnection(NativeSocket listening, AcceptFailure& failure) {
    const SOCKET s = ::accept(listening, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        PrepareConnectionSocket(s);
        failure = AcceptFailure::None;
        return s;
    }
    switch (::WSAGetLastError()) {
        case WSAEMFILE:
        case WSAENOBUFS:
            failure = AcceptFailure::RetryLater;
            break;
        case WSAENOTSOCK:
        case WSAEINTR:
        case WSAEINVAL:
            failure = AcceptFailure::Stopped;
            break;
        default:
            failure = AcceptFailure::Retry;
            break;
    }
    return kInvalidSocket;
}

// A blocked accept returns only when its socket is closed; the owner's later close of the same
// handle then fails harmlessly.
void StopAccepting(NativeSocket listening) { ::closesocket(listening); }

void CloseSocket(NativeSocket s) { ::closesocket(s); }

void ShutdownBoth(NativeSocket s) { ::shutdown(s, SD_BOTH); }

}  // namespace varnelle::socket_platform
