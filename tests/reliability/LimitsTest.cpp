// The endpoint under floods of connections that never finish a request, at the usual open-file
// limit and at a high one: it lives, keeps its fixed threads and bounded memory, answers a real
// request meanwhile, and closes the flood's connections at its limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/TempDir.h"

namespace varnelle::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A real request is to be answered within 100 ms while the flood is on; the bound asserted leaves
// room for a machine busy with other work (the slowest answer is printed), and for a sanitizer's
// slowness and shadow memory.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kAnswerBound = 3000ms;
constexpr long kMemoryBoundKb = 256 * 1024;
#else
constexpr auto kAnswerBound = 500ms;
constexpr long kMemoryBoundKb = 64 * 1024;
#endif
constexpr int kFlood = 5000;
constexpr auto kIdle = 1500ms;
constexpr auto kRequest = 3000ms;

// The limits server in a child process with the open-file limit set, soft and hard.
class LimitedServer {
public:
    LimitedServer(rlim_t files, const std::string& logDir) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            const rlimit limit{files, files};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
            const std::string idle = std::to_string(kIdle.count());
            const std::string request = std::to_string(kRequest.count());
            ::execl(VARNELLE_LIMITS_SERVER, VARNELLE_LIMITS_SERVER, logDir.c_str(), idle.c_str(),
                    request.c_str(), static_cast<char*>(nullptr));
            ::_exit(4);
        }
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
        char line[256] = {};
        if (output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr) {
            std::istringstream in(line);
            std::string word;
            in >> word >> port_ >> ioThreads_ >> connectionLimit_;
            if (word != "listening") port_ = 0;
        }
    }
    ~LimitedServer() {
        if (pid_ > 0 && status_ == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ != nullptr) std::fclose(output_);
    }

    int Port() const { return port_; }
    int IoThreads() const { return ioThreads_; }
    std::size_t ConnectionLimit() const { return connectionLimit_; }
    bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && status_ == -1; }

    // A field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 when gone.
    long Status(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }

    // SIGTERM, then the server's word on its threads and its exit status.
    bool Stop() {
        ::kill(pid_, SIGTERM);
        char line[256] = {};
        const bool said =
            std::fgets(line, sizeof line, output_) != nullptr && std::string(line) == "stopped 1\n";
        ::waitpid(pid_, &status_, 0);
        return said && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    FILE* output_ = nullptr;
    int port_ = 0;
    int ioThreads_ = 0;
    std::size_t connectionLimit_ = 0;
};

// kFlood connections from a thread of their own: each sends its opening bytes (maybe none), then
// one more header line every drip while drip is set, and waits for the server to close it.
class Flood {
public:
    Flood(int port, std::string opening, std::chrono::milliseconds drip)
        : port_(port), opening_(std::move(opening)), drip_(drip) {
        asio::post(ioc_, [this] { ConnectBatch(); });
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Flood() {
        ioc_.stop();
        thread_.join();
    }
    // Waits until every connection has ended or the time is up; whether all have.
    bool AllEndedWithin(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (ended_ < kFlood && Clock::now() < end) std::this_thread::sleep_for(20ms);
        return ended_ == kFlood;
    }
    int Ended() const { return ended_; }
    int Connected() const { return connected_; }
    int Answered() const { return answered_; }

private:
    struct Conn {
        explicit Conn(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
        tcp::socket socket;
        asio::steady_timer timer;
        std::string got;
        bool ended = false;
    };
    // The flood connects in batches, each once the one before is in: a burst of thousands of
    // handshakes at once would overflow the kernel's queue of the listening socket, and what the
    // kernel drops there (this test's request among them) waits a second for its retry, whatever
    // the server does.
    void ConnectBatch() {
        const int batch = std::min(kBatch, kFlood - static_cast<int>(conns_.size()));
        pending_ = batch;
        for (int i = 0; i < batch; ++i) {
            auto c = std::make_shared<Conn>(ioc_);
            conns_.push_back(c);
            c->socket.async_connect(
                {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)},
                [this, c](boost::system::error_code ec) {
                    if (ec) {
                        End(*c);
                    } else {
                        ++connected_;
                        Send(c, opening_);
                        asio::async_read(c->socket, asio::dynamic_buffer(c->got),
                                         [this, c](boost::system::error_code, std::size_t) { End(*c); });
                    }
                    if (--pending_ == 0 && static_cast<int>(conns_.size()) < kFlood) ConnectBatch();
                });
        }
    }

    void Send(const std::shared_ptr<Conn>& c, const std::string& bytes) {
        if (c->ended) return;
        if (!bytes.empty()) {
            asio::async_write(c->socket, asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
        }
        if (drip_.count() == 0) return;
        c->timer.expires_after(drip_);
        c->timer.async_wait([this, c](boost::system::error_code ec) {
            if (!ec) Send(c, "X-Drip: y\r\n");
        });
    }
    void End(Conn& c) {
        if (c.ended) return;
        c.ended = true;
        if (!c.got.empty()) ++answered_;
        boost::system::error_code ignored;
        c.timer.cancel();
        c.socket.close(ignored);
        ++ended_;
    }

    static constexpr int kBatch = 200;
    asio::io_context ioc_;
    int port_;
    int pending_ = 0;
    std::string opening_;
    std::chrono::milliseconds drip_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::atomic<int> ended_{0};
    std::atomic<int> connected_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// One real request: the reply, and the time from connect to the server's close.
std::pair<std::string, Clock::duration> Ask(int port) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    const auto start = Clock::now();
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (ec) return {"", Clock::now() - start};
    const timeval guard{10, 0};  // a server that never answers fails the test, not hangs it
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    asio::write(s, asio::buffer(std::string("GET /?callback=cb&td=qq&usr=42 HTTP/1.1\r\n\r\n")), ec);
    std::string got;
    asio::read(s, asio::dynamic_buffer(got), ec);
    return {got.substr(got.find("\r\n\r\n") == std::string::npos ? got.size() : got.find("\r\n\r\n") + 4),
            Clock::now() - start};
}

std::string LogOf(const std::filesystem::path& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "Log", ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

class Limits : public ::testing::TestWithParam<rlim_t> {
protected:
    static void SetUpTestSuite() {
        // The flood itself needs a descriptor per connection.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    void SetUp() override {
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        if (own.rlim_cur < GetParam() || own.rlim_cur < 2 * kFlood)
            GTEST_SKIP() << "open-file limit too low here";
        server_ = std::make_unique<LimitedServer>(GetParam(), dir_.dir());
        ASSERT_NE(server_->Port(), 0);
        // The threads once it serves: the main one and the fixed I/O threads (a sanitizer's own
        // thread aside).
        baseThreads_ = server_->Status("Threads");
        EXPECT_GE(baseThreads_, 1 + server_->IoThreads());
        EXPECT_LE(baseThreads_, 2 + server_->IoThreads());
        baseMemory_ = server_->Status("VmRSS");
    }

    // While the flood is on: the server lives on its fixed threads and bounded memory and answers
    // a real request promptly, every time it is asked, until the flood has ended.
    void ServesMeanwhile(Flood& flood, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        long peakMemory = 0;
        int asked = 0;
        Clock::duration slowest{};
        while (flood.Ended() < kFlood && Clock::now() < end) {
            const auto [reply, took] = Ask(server_->Port());
            ++asked;
            slowest = std::max(slowest, took);
            EXPECT_EQ(reply, R"(cb({"code":0,"msg":"","otherinfo":"42","cardmes":""});)");
            EXPECT_LT(took, kAnswerBound) << "after " << flood.Ended() << " of the flood had ended";
            EXPECT_EQ(server_->Status("Threads"), baseThreads_);
            peakMemory = std::max(peakMemory, server_->Status("VmRSS"));
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(asked, 3);
        // A connection holds a few kilobytes; the limit bounds how many there are.
        EXPECT_LT(peakMemory - baseMemory_, kMemoryBoundKb)
            << "kB beyond the " << baseMemory_ << " kB at start";
        std::printf("%d asked, slowest %.1f ms; threads %ld; VmRSS %ld kB at start, %ld kB at most\n", asked,
                    std::chrono::duration<double, std::milli>(slowest).count(), baseThreads_, baseMemory_,
                    peakMemory);
        EXPECT_TRUE(server_->Alive());
    }

    TempDir dir_;
    std::unique_ptr<LimitedServer> server_;
    long baseThreads_ = 0;
    long baseMemory_ = 0;
};

TEST_P(Limits, IdleThenSlowHeaderFloodsAreClosedAtTheirLimitsWhileARealRequestIsServed) {
    EXPECT_LE(server_->ConnectionLimit(), std::min<std::size_t>(1024, GetParam()));
    {
        SCOPED_TRACE("idle flood");
        Flood flood(server_->Port(), "", 0ms);
        ServesMeanwhile(flood, kIdle + 10s);
        EXPECT_TRUE(flood.AllEndedWithin(kIdle + 10s)) << flood.Ended() << " ended";
        EXPECT_EQ(flood.Answered(), 0);
    }
    {
        SCOPED_TRACE("slow-header flood");
        Flood flood(server_->Port(), "GET /?td=qq HTTP/1.1\r\n", 300ms);
        ServesMeanwhile(flood, kRequest + 10s);
        EXPECT_TRUE(flood.AllEndedWithin(kRequest + 10s)) << flood.Ended() << " ended";
        EXPECT_EQ(flood.Answered(), 0);
    }
    EXPECT_TRUE(server_->Stop());
    const std::string log = LogOf(dir_.path());
    EXPECT_NE(log.find(" connections open: the oldest one still sending its request closed"),
              std::string::npos);
    EXPECT_NE(log.find("HTTP: a connection that sent nothing for 1500 ms closed"), std::string::npos);
    EXPECT_NE(log.find("HTTP: a request not received whole within 3 s closed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(OpenFiles, Limits, ::testing::Values(rlim_t{1024}, rlim_t{20000}),
                         [](const ::testing::TestParamInfo<rlim_t>& p) { return std::to_string(p.param); });

}  // namespace
}  // namespace varnelle::testing
