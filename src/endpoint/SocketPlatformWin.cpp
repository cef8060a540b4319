#include <winsock2.h>

#include <thread>

#include "endpoint/SocketPlatform.h"

namespace varnelle::socket_platform {

void PrepareListeningSocket(NativeSocket s, boost::system::error_code& ec) {
    // SO_REUSEADDR would let another program bind the same port on Windows; the exclusive form
    // makes a second copy of the client fail to start instead.
    BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
        0) {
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

void ShutdownBoth(NativeSocket s) { ::shutdown(s, SD_BOTH); }

// Windows has no per-process limit on sockets to raise.
std::size_t RaiseOpenFileLimit() { return 0; }

int UsableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        int n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace varnelle::socket_platform
