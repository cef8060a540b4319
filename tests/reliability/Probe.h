#pragma once
// The probe process of a test, started from a folder of its own (a copy of the program's files,
// its cliconfig.ini, its Log folder), and a raw loopback client to talk to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/TempDir.h"

namespace varnelle::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

inline int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct ProbeOptions {
    std::string readerA = VARNELLE_SIM_READER_A;  // driver library copied as libvarnelle-reader-a.so
    std::string readerB = VARNELLE_SIM_READER_B;
    std::string settings;                         // cliconfig.ini (see WriteSettings)
    std::map<std::string, std::string> files;     // further files of the folder
    std::vector<std::string> env;                 // NAME=value added to the environment
    std::vector<std::string> args;
    rlim_t fileSizeLimit = RLIM_INFINITY;         // with SIGXFSZ ignored
};

class Probe {
public:
    explicit Probe(ProbeOptions o = {}) : options_(std::move(o)) {
        port_ = FreeLoopbackPort();
        fs::copy_file(VARNELLE_PROBE, dir_.path() / "varnelle-probe");
        fs::copy_file(options_.readerA, dir_.path() / "libvarnelle-reader-a.so");
        fs::copy_file(options_.readerB, dir_.path() / "libvarnelle-reader-b.so");
        WriteSettings(options_.settings);
        for (const auto& [name, bytes] : options_.files) WriteFile(dir_.path() / name, bytes);
    }
    ~Probe() { Kill(); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    const fs::path& Dir() const { return dir_.path(); }
    int Port() const { return port_; }
    fs::path SettingsFile() const { return dir_.path() / "cliconfig.ini"; }
    // "@PORT@" in settings stands for the port; without it a GlbSet section with HTTPPORT is added.
    void WriteSettings(std::string settings) {
        const std::size_t at = settings.find("@PORT@");
        if (at == std::string::npos) {
            settings += "[GlbSet]\r\nHTTPPORT=" + std::to_string(port_) + "\r\n";
        } else {
            settings.replace(at, 6, std::to_string(port_));
        }
        WriteFile(SettingsFile(), settings);
    }

    // Starts it and waits for "listening"; the address it reports is kept.
    bool Start() {
        int out[2];
        if (::pipe(out) != 0) return false;
        std::vector<std::string> args = {(dir_.path() / "varnelle-probe").string()};
        args.insert(args.end(), options_.args.begin(), options_.args.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.insert(env.end(), options_.env.begin(), options_.env.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const rlim_t limit = options_.fileSizeLimit;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            if (limit != RLIM_INFINITY) {
                ::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
                rlimit r{limit, limit};
                ::setrlimit(RLIMIT_FSIZE, &r);
            }
            ::chdir("/");  // nothing may depend on the working directory
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        const std::string line = ReadLine(10s);
        std::istringstream in(line);
        std::string word;
        int port = 0;
        in >> word >> port >> address_ >> baseThreads_;
        return word == "listening" && port == port_;
    }

    const std::string& Address() const { return address_; }
    int BaseThreads() const { return baseThreads_; }
    pid_t Pid() const { return pid_; }

    // SIGTERM: the close sequence. The "stopped" line and the exit status.
    struct Stopped {
        bool said = false;
        long closeMs = -1;
        int threads = -1;
        int status = -1;  // waitpid status; -1 when it did not end in time
    };
    Stopped Stop(std::chrono::milliseconds limit = 20s) {
        Stopped s;
        if (pid_ <= 0) return s;
        ::kill(pid_, SIGTERM);
        std::istringstream in(ReadLine(limit));
        std::string word, threads;
        in >> word >> s.closeMs >> threads >> s.threads;
        s.said = word == "stopped";
        s.status = Wait(limit);
        return s;
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Every log file's lines, without their CR LF; a line without one is kept with a "\n" mark.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        if (!fs::is_directory(dir_.path() / "Log")) return lines;
        for (const auto& e : fs::directory_iterator(dir_.path() / "Log")) {
            if (!e.is_regular_file()) continue;
            const std::string text = ReadFile(e.path());
            std::size_t pos = 0;
            while (pos < text.size()) {
                const std::size_t end = text.find("\r\n", pos);
                if (end == std::string::npos) {
                    lines.push_back(text.substr(pos) + "\n");
                    break;
                }
                lines.push_back(text.substr(pos, end - pos));
                pos = end + 2;
            }
        }
        return lines;
    }

private:
    std::string ReadLine(std::chrono::milliseconds limit) {
        std::string line;
        const auto until = SteadyClock::now() + limit;
        while (out_ >= 0 && SteadyClock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c = 0;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    int Wait(std::chrono::milliseconds limit) {
        const auto until = SteadyClock::now() + limit;
        int status = 0;
        while (SteadyClock::now() < until) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    ProbeOptions options_;
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = 0;
    int out_ = -1;
    std::string address_;
    int baseThreads_ = 0;
};

// One exchange over a raw socket: what came back, whether the server closed, and how long it took.
struct Exchanged {
    bool connected = false;
    std::string bytes;
    bool closedByServer = false;  // false: the guard time ran out first
    std::chrono::milliseconds took{0};
    std::string Body() const {
        const std::size_t at = bytes.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : bytes.substr(at + 4);
    }
    std::string Header(const std::string& name) const {
        const std::size_t end = bytes.find("\r\n\r\n");
        std::istringstream in(bytes.substr(0, end));
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                std::string v = line.substr(name.size() + 1);
                while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
                while (!v.empty() && (v.back() == '\r')) v.pop_back();
                return v;
            }
        }
        return {};
    }
};

// Sends the pieces (pausing `pause` between them), optionally half-closes, then reads until the
// server closes or guard runs out.
inline Exchanged Exchange(const std::string& address, int port, const std::vector<std::string>& pieces,
                          bool halfClose = false, std::chrono::milliseconds guard = 10s,
                          std::chrono::milliseconds pause = 0ms) {
    Exchanged r;
    const auto start = SteadyClock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    r.connected = true;
    char buf[65536];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && pause.count() > 0) {
            // A server that gives up on a slow sender closes while the pauses go on.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(pause.count())) > 0) break;
        }
        std::size_t sent = 0;
        while (sent < pieces[i].size()) {
            const ssize_t n = ::send(fd, pieces[i].data() + sent, pieces[i].size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server may refuse a request before it has all of it
            sent += static_cast<std::size_t>(n);
        }
    }
    if (halfClose) ::shutdown(fd, SHUT_WR);
    const auto until = start + guard;
    while (SteadyClock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closedByServer = true;
            break;
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    ::close(fd);
    return r;
}

inline Exchanged Get(int port, const std::string& target) {
    return Exchange("127.0.0.1", port, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
}

}  // namespace varnelle::testing
