// Windows: while the client listens, no other program can take its port over.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "endpoint/HttpServer.h"
#include "endpoint/SocketPlatform.h"

using namespace varnelle;

namespace {

// WSAStartup has to come before any socket call, and each one needs its own WSACleanup. The tests
// declare this first so that it is destroyed last, after the server.
struct Winsock {
    Winsock() { WSAStartup(MAKEWORD(2, 2), &data); }
    ~Winsock() { WSACleanup(); }
    WSADATA data{};
};

TEST(ExclusivePort, ListeningSocketIsExclusive) {
    Winsock winsock;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    boost::system::error_code ec;
    socket_platform::PrepareListeningSocket(s, ec);
    EXPECT_FALSE(ec) << ec.message();
    // Starts as FALSE, so a TRUE below can only come from getsockopt.
    BOOL on = FALSE;
    int size = sizeof on;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&on), &size), 0);
    EXPECT_TRUE(on);
    ::closesocket(s);
}

TEST(ExclusivePort, AnotherProgramsSharedBindFailsWhileTheServerListens) {
    Winsock winsock;
    THttpServer server("HTTPCLAA0", [](const HttpRequest&, HttpReply&) { return false; });
    // Port 0 lets the system choose a free port; the real number is known only after Activate.
    server.SetDefaultPort(0);
    server.Activate();
    const int port = server.BoundPort();

    // The way a program would take a port over on Windows: address reuse on the same address.
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(address);
        const SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(other, INVALID_SOCKET);
        BOOL on = TRUE;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<u_short>(port));
        at.sin_addr.s_addr = inet_addr(address);
        // On Windows SO_REUSEADDR can let a second socket bind a port in use; the server's
        // exclusive socket must make this bind fail.
        EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        ::closesocket(other);
    }
    EXPECT_TRUE(server.Deactivate(std::chrono::seconds(5)));
}

}  // namespace
