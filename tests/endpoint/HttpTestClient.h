#pragma once
// A loopback client for the endpoint tests: sends raw bytes, reads until the server closes.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

namespace varnelle::testing {

struct Received {
    std::string bytes;
    bool timedOut = false;  // the server neither answered nor closed within the guard time
};

// Writes request (write errors are expected when the server refuses it early), optionally closes
// the sending side, and collects everything until the connection ends.
inline Received Exchange(int port, const std::string& request, bool closeSending = false,
                         std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context ioc;
    tcp::socket socket(ioc);
    Received result;
    asio::steady_timer timer(ioc);
    timer.expires_after(guard);
    timer.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        result.timedOut = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    std::string incoming;
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                         [&](boost::system::error_code ec) {
                             if (ec) {
                                 timer.cancel();
                                 return;
                             }
                             auto read = [&] {
                                 asio::async_read(
                                     socket, asio::dynamic_buffer(incoming),
                                     [&](boost::system::error_code, std::size_t) { timer.cancel(); });
                             };
                             asio::async_write(socket, asio::buffer(request),
                                               [&, read](boost::system::error_code e, std::size_t) {
                                                   if (!e && closeSending) {
                                                       boost::system::error_code ignored;
                                                       socket.shutdown(tcp::socket::shutdown_send, ignored);
                                                   }
                                                   read();
                                               });
                         });
    ioc.run();
    result.bytes = incoming;
    return result;
}

inline std::string Get(int port, const std::string& target) {
    return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").bytes;
}

// The full response the endpoint sends for a reply text.
inline std::string ResponseFor(const std::string& envelope) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/javascript; charset=utf-8\r\n"
           "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(envelope.size()) + "\r\nConnection: close\r\n\r\n" + envelope;
}

}  // namespace varnelle::testing
