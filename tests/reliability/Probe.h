#pragma once
// The process under test, started from a folder of its own (a copy of the program's files, its
// cliconfig.ini, its Log folder): the probe, or the whole client with its window kept offscreen;
// and a raw loopback client to talk to it.
#include <arpa/inet.h>
#include <dirent.h>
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

enum class Program {
    kProbe,   // the endpoint, commands, readers, settings and log without the window
    kClient,  // the built client itself (only where it is built: VARNELLE_CLIENT)
};

inline const char* ProgramName(Program p) { return p == Program::kProbe ? "Probe" : "Client"; }
inline void PrintTo(Program p, std::ostream* os) { *os << ProgramName(p); }

// The programs this build can start, for tests that run against each of them.
inline std::vector<Program> BuiltPrograms() {
#ifdef VARNELLE_CLIENT
    return {Program::kProbe, Program::kClient};
#else
    return {Program::kProbe};
#endif
}

// The address a listening socket of process pid on port is bound to, read from the kernel's
// table of sockets; empty when it has none. An IPv6 socket is shown as "tcp6:" and its hex form.
inline std::string ListeningAddress(pid_t pid, int port) {
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[64] = {};
            const std::string link = fdDir + "/" + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 8 && std::strncmp(target, "socket:[", 8) == 0)
                inodes.emplace_back(target + 8, static_cast<std::size_t>(n) - 9);
        }
        ::closedir(d);
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(ReadFile(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.find(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
            bool ours = false;
            for (const std::string& i : inodes) ours = ours || i == inode;
            if (!ours) continue;
            const std::string hex = local.substr(0, colon);
            if (hex.size() != 8) return "tcp6:" + hex;
            in_addr a{};
            a.s_addr = static_cast<in_addr_t>(std::stoul(hex, nullptr, 16));  // kept in network order
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            return text;
        }
    }
    return {};
}

inline bool PortAnswers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return answered;
}

struct ProbeOptions {
    Program program = Program::kProbe;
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
#ifdef VARNELLE_CLIENT
        if (options_.program == Program::kClient) fs::copy_file(VARNELLE_CLIENT, Executable());
#endif
        if (options_.program == Program::kProbe) fs::copy_file(VARNELLE_PROBE, Executable());
        fs::copy_file(options_.readerA, dir_.path() / "libvarnelle-reader-a.so");
        fs::copy_file(options_.readerB, dir_.path() / "libvarnelle-reader-b.so");
#ifdef VARNELLE_READER_HOST
        fs::copy_file(VARNELLE_READER_HOST, dir_.path() / "varnelle-reader-host");
#endif
        WriteSettings(options_.settings);
        for (const auto& [name, bytes] : options_.files) WriteFile(dir_.path() / name, bytes);
    }
    ~Probe() { Kill(); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    const fs::path& Dir() const { return dir_.path(); }
    fs::path Executable() const {
        return dir_.path() / (options_.program == Program::kClient ? "varnelle" : "varnelle-probe");
    }
    int Port() const { return port_; }
    fs::path SettingsFile() const { return dir_.path() / "cliconfig.ini"; }
    // What the client wrote to its standard output and error.
    fs::path OutputFile() const { return dir_.path() / "output.txt"; }
    // "@PORT@" in settings stands for the port; without it a GlbSet section with HTTPPORT is added.
    void WriteSettings(std::string settings) {
        const std::size_t at = settings.find("@PORT@");
        if (at == std::string::npos) {
            settings += "[GlbSet]\r\nHTTPOPEN=1\r\nHTTPPORT=" + std::to_string(port_) + "\r\n";
        } else {
            settings.replace(at, 6, std::to_string(port_));
        }
        WriteFile(SettingsFile(), settings);
    }

    // Starts it and waits until it listens: the probe says so with its bound address; the client
    // is seen answering, and the address is read from the kernel's table of its sockets.
    bool Start() {
        const bool client = options_.program == Program::kClient;
        int out[2];
        if (::pipe(out) != 0) return false;
        std::vector<std::string> args = {Executable().string()};
        args.insert(args.end(), options_.args.begin(), options_.args.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (!client || std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
        if (client) {
            env.emplace_back("QT_QPA_PLATFORM=offscreen");
            // The engine's sandbox refuses to start as root.
            if (::geteuid() == 0) env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX=1");
            // No template is copied beside it and no scheduler is reachable: a print command never
            // reaches a queue of this machine.
            env.emplace_back("CUPS_SERVER=" + (dir_.path() / "no-cups.sock").string());
        }
        env.insert(env.end(), options_.env.begin(), options_.env.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const rlim_t limit = options_.fileSizeLimit;
        const std::string output = OutputFile().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The client's engine processes go with it into a group of their own, ended together.
            if (client) {
                ::setpgid(0, 0);
                // The engine's chatter goes to a file of the folder, read back when a test fails.
                const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ::dup2(log, 1);
                ::dup2(log, 2);
            } else {
                ::dup2(out[1], 1);
            }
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
        if (client) {
            ::close(out[0]);
            const auto until = SteadyClock::now() + 90s;  // a browser engine, on a loaded machine
            while (SteadyClock::now() < until && Running() && !PortAnswers(port_)) std::this_thread::sleep_for(50ms);
            if (!Running()) return false;
            address_ = ListeningAddress(pid_, port_);
            return !address_.empty();
        }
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
    // The client says nothing: only its exit status is known.
    Stopped Stop(std::chrono::milliseconds limit = 20s) {
        Stopped s;
        if (pid_ <= 0) return s;
        ::kill(pid_, SIGTERM);
        if (options_.program == Program::kClient) {
            s.status = Wait(limit);
            return s;
        }
        std::istringstream in(ReadLine(limit));
        std::string word, threads;
        in >> word >> s.closeMs >> threads >> s.threads;
        s.said = word == "stopped";
        s.status = Wait(limit);
        return s;
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(options_.program == Program::kClient ? -pid_ : pid_, SIGKILL);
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
    // An IPv6 address (one with a colon) or an IPv4 one.
    sockaddr_storage a{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
        length = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
        length = sizeof *a4;
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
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
