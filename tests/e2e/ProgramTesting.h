// What the tests of the whole program share: free ports on 127.0.0.1, the program's environment,
// and one HTTP exchange at a time for the small servers that serve its pages.
#pragma once

#include <boost/asio.hpp>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace varnelle::testing {

inline int FreePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

inline bool PortAnswers(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

// This process's environment without the display and locale settings, then extra.
inline std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.rfind("QT_QPA_PLATFORM=", 0) != 0 && v.rfind("LANG=", 0) != 0 && v.rfind("LC_ALL=", 0) != 0)
            env.push_back(v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

struct HttpRequest {
    std::string method, target, body;
};

// One request from s, its body read to its Content-Length; false when none came whole.
inline bool ReadRequest(boost::asio::ip::tcp::socket& s, HttpRequest& request) {
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    boost::asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return false;
    std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    const size_t end = head.find("\r\n\r\n") + 4;
    request.body = head.substr(end);
    head.resize(end);
    std::smatch m;
    size_t length = 0;
    if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
        length = std::stoul(m[1]);
    if (request.body.size() < length) {
        std::string rest(length - request.body.size(), '\0');
        boost::asio::read(s, boost::asio::buffer(rest), ec);
        request.body += rest;
    }
    std::istringstream line(head);
    line >> request.method >> request.target;
    return true;
}

// A 200 reply of that type, and the connection closed after it.
inline void WriteReply(boost::asio::ip::tcp::socket& s, const std::string& type, const std::string& reply) {
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                            "\r\nContent-Length: " + std::to_string(reply.size()) +
                            "\r\nConnection: close\r\n\r\n" + reply;
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(out), ec);
}

}  // namespace varnelle::testing
