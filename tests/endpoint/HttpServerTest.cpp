/*
 * Drives the HTTP server over real loopback sockets and compares exact reply bytes and, in many
 * tests, the exact log file. Some tests start it with a command host, so a request passes through
 * parsing, the log and a command before its reply; others give THttpServer a handler of their own
 * to try late answers, time limits and connection limits. LogSeams supplies the log folder, a
 * fixed clock and GBK, and has to outlive the server. Servers that are meant to serve ask for port
 * 0 and read the real port once active.
 */
#include "endpoint/HttpServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "HttpTestClient.h"
#include "MockCommandHost.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

using ::testing::_;
using ::testing::AnyNumber;
using testing::Exchange;
using testing::Get;
using ::testing::NiceMock;
using testing::ResponseFor;
using ::testing::Throw;

// Has to agree with the clock set in LogSeams, with month, day and time padded to two digits.
const char kStamp[] = "2024-03-05 08:09:10: ";
// Without a usable callback name the parentheses remain, with nothing in front of them.
const char kEmptyReply[] = R"(({"code":0,"msg":"","otherinfo":"","cardmes":""});)";

// One record as the file holds it: "x" becomes "2024-03-05 08:09:10: x" followed by CR LF.
std::string Line(const std::string& text) { return kStamp + text + "\r\n"; }

// The log seams point at a folder of the test's own, with a fixed clock and GBK as the code page.
class LogSeams {
public:
    // These settings belong to the process, not to this object, so two LogSeams alive at once
    // would disturb each other.
    LogSeams() {
        SetExecutableDirectoryForTesting(dir_.dir());
        SetClockForTesting([] { return LocalDateTime{2024, 3, 5, 8, 9, 10}; });
        SetLocalCodePageForTesting("GBK");
    }
    // The destructor body runs before dir_ is destroyed, so the log no longer points at the folder
    // by then.
    ~LogSeams() {
        SetLocalCodePageForTesting("");
        SetClockForTesting({});
        SetExecutableDirectoryForTesting("");
    }
    // A copy's destructor would reset the settings while the first object was still in use.
    LogSeams(const LogSeams&) = delete;
    LogSeams& operator=(const LogSeams&) = delete;

    // The file is named after the day of the fixed clock: 2024-03-05 gives 20240305.log.
    std::filesystem::path LogFile() const { return dir_.path() / "Log" / "20240305.log"; }
    std::string Log() const { return testing::ReadFile(LogFile()); }
    void ClearLog() const {
        // With an error code passed in, remove does not throw when the file cannot be removed.
        std::error_code ec;
        std::filesystem::remove(LogFile(), ec);
    }

private:
    testing::TempDir dir_;
};

// Reader A whose read waits until the test opens the gate.
class GatedReaderA : public ICardReaderA {
public:
    // Reports that the command has begun, then holds the calling thread until Open. The wait gives
    // lock_ back while it sleeps, so WaitUntilEntered and Open can take it. The values set here
    // show up later as code 1 and msg "done" in the envelope.
    int ReadCyCard(std::string& msg, std::string&) override {
        std::unique_lock<std::mutex> guard(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_; });
        msg = "done";
        return 1;
    }
    int WriteCyCard(const std::string&) override { return 0; }
    void Release() override {}

    // entered_ stays true once set, so a call made after the read began returns at once and no
    // wake-up can be missed.
    void WaitUntilEntered() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return entered_; });
    }
    // The gate is not shut again; a read that starts after this goes straight through.
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Both flags are read and written under lock_ only; a change made outside it could slip
    // between a waiter's check and its sleep.
    bool entered_ = false;
    bool open_ = false;
};

class GatedHost : public ICommandHost {
public:
    ICardReaderA& ElecReader() override { return reader; }
    // A command sent to the wrong reader ends in an exception here instead of a plausible reply.
    ICardReaderB& YhReader() override { throw std::logic_error("no reader B here"); }
    void RequestReceiptPrint(const Receipt&) override {}
    void SaveUserNo(const std::string&) override {}
    void OpenLink(const std::string&) override {}
    GatedReaderA reader;
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the server starts, because gMock does not support adding expectations while
        // other threads may already be calling the mock.
        EXPECT_CALL(host.readerA, Release()).Times(AnyNumber());
        StartHttpServer(server, 0, host);
        port = server->BoundPort();
    }
    // Stops the server while host and seams still exist, so that its threads have both to the end.
    void TearDown() override { StopHttpServer(server); }

    // Declared first and so destroyed last: the log settings must stay in place as long as the
    // server may write a line.
    LogSeams seams;
    NiceMock<testing::MockCommandHost> host;
    std::unique_ptr<THttpServer> server;
    int port = 0;
};

// One request and its traces: the raw bytes sent, the request text as logged, and the envelope,
// which is both the reply body and the second log line. closeSending is for a body whose end is
// marked only by the client closing its sending side.
struct RoadCase {
    std::string name;
    std::string request;
    std::string loggedRequest;
    std::string envelope;
    bool closeSending = false;
};

// Follows requests from raw bytes to the log and the reply. Query and form pairs are decoded,
// converted to GBK and each closed with '&', form pairs first. A raw body is not decoded; its line
// breaks become '&'.
TEST_F(HttpServerTest, ServesTheRequestRoad) {
    // Only this exact type is parsed as a form; the case with a charset added shows its body being
    // taken raw.
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // The first pair of a name wins. "usr=12%26td=fcy" decodes to "12&td=fcy", which the lookup
    // reads as usr=12 and a second td, so qq still runs. %D6%D0 is not valid UTF-8 and empties the
    // whole text: fcy does not run and the callback name is lost as well.
    const RoadCase cases[] = {
        {"no parameters", "GET / HTTP/1.1\r\n\r\n", "", kEmptyReply},
        {"any path", "GET /a/b.html?callback=cb&td=nosuch HTTP/1.1\r\n\r\n", "callback=cb&td=nosuch&",
         R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)"},
        {"plus is a space", "GET /?callback=cb&td=qq&usr=1+2 HTTP/1.1\r\n\r\n", "callback=cb&td=qq&usr=1 2&",
         R"(cb({"code":0,"msg":"","otherinfo":"1 2","cardmes":""});)"},
        {"encoded ampersand cuts the value", "GET /?callback=cb&td=qq&usr=12%26td=fcy HTTP/1.1\r\n\r\n",
         "callback=cb&td=qq&usr=12&td=fcy&", R"(cb({"code":0,"msg":"","otherinfo":"12","cardmes":""});)"},
        {"GBK bytes empty the text", "GET /?callback=cb&td=fcy&x=%D6%D0 HTTP/1.1\r\n\r\n", "", kEmptyReply},
        {"UTF-8 arrives in GBK, leaves in UTF-8", "GET /?callback=cb&td=qq&usr=%E4%B8%AD HTTP/1.1\r\n\r\n",
         "callback=cb&td=qq&usr=\xD6\xD0&",
         "cb({\"code\":0,\"msg\":\"\",\"otherinfo\":\"\xE4\xB8\xAD\",\"cardmes\":\"\"});"},
        {"Chinese msg leaves in UTF-8", "GET /?callback=cb&td=fcy HTTP/1.1\r\n\r\n", "callback=cb&td=fcy&",
         "cb({\"code\":0,\"msg\":\"\xE5\x8D\xB8\xE8\xBD\xBD\xE6\x88\x90\xE5\x8A\x9F\","
         "\"otherinfo\":\"\",\"cardmes\":\"\"});"},
        {"form body before query",
         "POST /?td=qq HTTP/1.1\r\n" + form + "Content-Length: 17\r\n\r\ncallback=cb&usr=5",
         "callback=cb&usr=5&td=qq&", R"(cb({"code":0,"msg":"","otherinfo":"5","cardmes":""});)"},
        {"other content type: raw body",
         "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n\r\n"
         "callback=cb\r\ntd=qq\r\nusr=%37",
         "callback=cb&td=qq&usr=%37", R"(cb({"code":0,"msg":"","otherinfo":"%37","cardmes":""});)"},
        {"form type with charset: raw body",
         "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
         "Content-Length: 16\r\n\r\ntd=qq&usr=%31+2&",
         "td=qq&usr=%31+2&", R"(({"code":0,"msg":"","otherinfo":"%31+2","cardmes":""});)"},
        {"POST without length read until the peer closes", "POST / HTTP/1.1\r\n\r\ntd=qq\r\nusr=8",
         "td=qq&usr=8", R"(({"code":0,"msg":"","otherinfo":"8","cardmes":""});)", true},
        {"chunked body",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ntd=qq\r\n6\r\n&usr=9\r\n0\r\n\r\n",
         "td=qq&usr=9", R"(({"code":0,"msg":"","otherinfo":"9","cardmes":""});)"},
        {"HEAD carries the reply", "HEAD /?callback=cb&td=qq&usr=3 HTTP/1.1\r\n\r\n",
         "callback=cb&td=qq&usr=3&", R"(cb({"code":0,"msg":"","otherinfo":"3","cardmes":""});)"},
        {"methods in any case", "get /?td=qq&usr=4 HTTP/1.1\r\n\r\n", "td=qq&usr=4&",
         R"(({"code":0,"msg":"","otherinfo":"4","cardmes":""});)"},
        {"post in mixed case", "PoSt /?td=qq&usr=6 HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "td=qq&usr=6&",
         R"(({"code":0,"msg":"","otherinfo":"6","cardmes":""});)"},
        {"secrets masked in the log only", "GET /?td=qq&usr=1&certPwd=123456&key1=k HTTP/1.1\r\n\r\n",
         "td=qq&usr=1&certPwd=***&key1=***&", R"(({"code":0,"msg":"","otherinfo":"1","cardmes":""});)"},
        {"script in callback dropped", "GET /?callback=alert(1)//&td=x HTTP/1.1\r\n\r\n",
         "callback=alert(1)//&td=x&", kEmptyReply},
        {"quote in a text escaped", "GET /?td=qq&usr=a%22b%5C HTTP/1.1\r\n\r\n", "td=qq&usr=a\"b\\&",
         R"(({"code":0,"msg":"","otherinfo":"a\"b\\","cardmes":""});)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case compares the whole file, so lines of the case before have to go first.
        seams.ClearLog();
        const auto got = Exchange(port, c.request, c.closeSending);
        EXPECT_FALSE(got.timedOut);
        EXPECT_EQ(got.bytes, ResponseFor(c.envelope));
        // The file is read as soon as the connection has closed, so both lines must be written by
        // then. The request line is in GBK, the envelope in UTF-8, as it was sent.
        EXPECT_EQ(seams.Log(), Line(c.loggedRequest) + Line(c.envelope));
    }
}

TEST_F(HttpServerTest, CommandsGetTheUnmaskedText) {
    // The query is sent without a closing '&'; the parser adds it, and the reader must get exactly
    // this text, although the log masks certPwd.
    const std::string text = "td=cyicw&certPwd=123456&";
    EXPECT_CALL(host.readerA, WriteCyCard(text)).WillOnce(::testing::Return(0));
    EXPECT_EQ(Get(port, "/?td=cyicw&certPwd=123456"),
              ResponseFor(R"(({"code":0,"msg":"","otherinfo":"","cardmes":""});)"));
}

TEST_F(HttpServerTest, RefusesWithoutReplyOrLog) {
    // One byte over the limit: 1048577, which is 100001 in hexadecimal, the chunk size used in the
    // chunked case.
    const std::string big(1024 * 1024 + 1, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"PUT", "PUT /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"DELETE", "DELETE /?td=qq&usr=1 HTTP/1.1\r\n\r\n"},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n"},
        {"unknown method", "BREW /?td=qq HTTP/1.1\r\n\r\n"},
        {"garbage", "\x01\x02 nonsense\r\n\r\n"},
        {"header over 8 KiB", "GET /?td=qq HTTP/1.1\r\nX-Pad: " + std::string(9 * 1024, 'p') + "\r\n\r\n"},
        {"declared body over 1 MiB", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                                         std::to_string(big.size()) + "\r\n\r\n" + big},
        {"chunked body over 1 MiB",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big + "\r\n0\r\n\r\n"},
    };
    // Several of the refused requests name qq with a number, which would open a link if the
    // command ran.
    EXPECT_CALL(host, OpenLink(_)).Times(0);
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        const auto got = Exchange(port, request);
        // No bytes and no timeout together mean that the server closed the connection itself,
        // rather than leaving the client waiting.
        EXPECT_FALSE(got.timedOut);
        EXPECT_EQ(got.bytes, "");
    }
    // A body without a declared length is bounded too.
    const auto got = Exchange(port, "POST / HTTP/1.1\r\n\r\n" + big, true);
    EXPECT_EQ(got.bytes, "");
    // No request reaches the log; each limit that bit says so once (the body's again within the
    // interval only counts).
    EXPECT_EQ(seams.Log(), Line("HTTP: a request whose header is over 8 KiB closed") +
                               Line("HTTP: a request whose body is over 1 MiB closed"));
}

TEST_F(HttpServerTest, ServesRequestsUpToTheLimits) {
    // Exactly 1 MiB, the largest body accepted; the test above refuses one byte more.
    const std::string body(1024 * 1024, 'b');
    const std::pair<std::string, std::string> cases[] = {
        {"header near 8 KiB",
         "GET /?td=qq&usr=1 HTTP/1.1\r\nX-Pad: " + std::string(7 * 1024, 'p') + "\r\n\r\n"},
        {"body of 1 MiB",
         "POST /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Exchange(port, request).bytes,
                  ResponseFor(R"(({"code":0,"msg":"","otherinfo":"1","cardmes":""});)"));
    }
    // The two requests above have logged lines of their own.
    seams.ClearLog();
    // No length is declared, so the client has to close its sending side to end the body.
    const auto got = Exchange(port, "POST / HTTP/1.1\r\n\r\n" + body, true);
    EXPECT_EQ(got.bytes, ResponseFor(kEmptyReply));
    // The request line shows the first 8 KiB of the raw body and the size of the rest.
    EXPECT_EQ(seams.Log(), Line(std::string(8192, 'b') + " [1040384 bytes left out]") + Line(kEmptyReply));
}

// An unknown command name still gets an envelope with code 0; an exception from a command gets
// none, and the client sees only the closed connection.
TEST_F(HttpServerTest, CommandErrorClosesWithoutReply) {
    EXPECT_CALL(host, SaveUserNo("7")).WillOnce(Throw(std::runtime_error("settings read-only")));
    EXPECT_EQ(Get(port, "/?callback=cb&td=setusno&usr=7"), "");
    // The request line was written before the command; nothing follows it.
    EXPECT_EQ(seams.Log(), Line("callback=cb&td=setusno&usr=7&"));
}

TEST_F(HttpServerTest, ConcurrentRequestsKeepLogLinesWhole) {
    // 8 clients with 25 requests each make 200 requests and 400 log lines.
    constexpr int kClients = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> clients;
    std::mutex failuresLock;
    std::vector<std::string> failures;
    for (int t = 0; t < kClients; ++t) {
        // t is captured by value because the loop goes on changing it. The other locals are taken
        // by reference, which holds because the threads are joined before these go out of scope.
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string usr = std::to_string(t) + "-" + std::to_string(i);
                const std::string expected =
                    ResponseFor(R"(cb({"code":0,"msg":"","otherinfo":")" + usr + R"(","cardmes":""});)");
                if (Get(port, "/?callback=cb&td=qq&usr=" + usr) != expected) {
                    // The clients only collect mismatches, under the lock; the check itself is
                    // made on the test's thread after the joins.
                    std::lock_guard<std::mutex> guard(failuresLock);
                    failures.push_back(usr);
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_THAT(failures, ::testing::IsEmpty());

    std::vector<std::string> expected;
    for (int t = 0; t < kClients; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const std::string usr = std::to_string(t) + "-" + std::to_string(i);
            expected.push_back(Line("callback=cb&td=qq&usr=" + usr + "&"));
            expected.push_back(Line(R"(cb({"code":0,"msg":"","otherinfo":")" + usr + R"(","cardmes":""});)"));
        }
    }
    std::vector<std::string> lines;
    const std::string log = seams.Log();
    // Cuts the log after each CR LF and keeps the line end in the piece. A tail without one is
    // kept as a line too, so a torn write shows up in the comparison instead of being dropped.
    for (size_t start = 0; start < log.size();) {
        const size_t end = log.find("\r\n", start);
        const size_t next = end == std::string::npos ? log.size() : end + 2;
        lines.push_back(log.substr(start, next - start));
        start = next;
    }
    // The order of lines from different clients is not fixed, so both lists are sorted. What is
    // proved is that each line is whole and there as often as expected, not the order in which
    // they were written.
    std::sort(expected.begin(), expected.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(HttpServerTest, ListensOnLoopbackOnlyAndRefusesATakenPort) {
    EXPECT_EQ(server->BoundAddress(), "127.0.0.1");
    EXPECT_EQ(server->InstanceName(), "HTTPCLAA0");
    EXPECT_TRUE(server->Active());

    std::unique_ptr<THttpServer> second;
    // A start that fails throws but leaves the server object in place, inactive, for the caller to
    // stop.
    EXPECT_THROW(StartHttpServer(second, port, host), std::runtime_error);
    // ASSERT, because the lines below use the pointer.
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->Active());
    // The name carries the port asked for, not the one bound; that is why the first server is
    // called HTTPCLAA0 although it listens elsewhere.
    EXPECT_EQ(second->InstanceName(), "HTTPCLAA" + std::to_string(port));
    StopHttpServer(second);
    EXPECT_EQ(second, nullptr);
    // The first copy is unaffected.
    EXPECT_EQ(Get(port, "/"), ResponseFor(kEmptyReply));
    // The failed bind reaches the caller as an exception and must leave no line with the instance
    // name. The exists check comes first so that a missing file is not read.
    EXPECT_FALSE(std::filesystem::exists(seams.LogFile()) &&
                 seams.Log().find("HTTPCLAA") != std::string::npos);
}

class ServerTimeoutTest : public ::testing::Test {
protected:
    LogSeams seams;
    NiceMock<testing::MockCommandHost> host;
};

TEST_F(ServerTimeoutTest, ClosesARequestNotDeliveredInTime) {
    // Built directly instead of through StartHttpServer so that the time allowed for a request can
    // be 300 ms.
    THttpServer server(
        "HTTPCLAA0",
        [this](const HttpRequest& r, HttpReply& reply) { return HandleCommandGet(r, host, reply); },
        std::chrono::milliseconds(300));
    server.SetDefaultPort(0);
    server.Activate();
    const int port = server.BoundPort();

    // Half a request, then silence.
    auto got = Exchange(port, "GET /?td=qq&usr=1 HTTP/1.1\r\nHost: x\r\n");
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.bytes, "");

    // A client that keeps sending still has to finish within the time.
    std::promise<testing::Received> result;
    // Sends a header line every 25 ms, up to 40 times, about 1000 ms in all. A timer that started
    // again with each arrival would not run out, so only a limit on the whole request can end
    // this. The 342 bytes sent at most stay far below the 8 KiB header limit.
    std::thread dripper([&] {
        namespace asio = boost::asio;
        asio::io_context ioc;
        asio::ip::tcp::socket s(ioc);
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        boost::system::error_code ec;
        asio::write(s, asio::buffer(std::string("GET /?td=qq HTTP/1.1\r\n")), ec);
        // Stops at the first failed write, which is how the client notices that the server has
        // closed the connection.
        for (int i = 0; i < 40 && !ec; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            asio::write(s, asio::buffer(std::string("X-A: b\r\n")), ec);
        }
        testing::Received r;
        r.timedOut = !ec;  // every write went through: the server never gave up
        result.set_value(r);
    });
    dripper.join();
    // False means that a write failed before the 40 lines were through, so the server did give up.
    EXPECT_FALSE(result.get_future().get().timedOut);

    // The two closed requests must not have harmed the server; the next one is answered as usual.
    EXPECT_EQ(Get(port, "/?td=qq&usr=2"),
              ResponseFor(R"(({"code":0,"msg":"","otherinfo":"2","cardmes":""});)"));
    EXPECT_TRUE(server.Deactivate(std::chrono::milliseconds(5000)));
    // The limit's line once, for both closes (the second within its interval).
    EXPECT_EQ(seams.Log(), Line("HTTP: a request not received whole within 300 ms closed") +
                               Line("td=qq&usr=2&") +
                               Line(R"(({"code":0,"msg":"","otherinfo":"2","cardmes":""});)"));
}

class StopTest : public ::testing::Test {
protected:
    LogSeams seams;
};

TEST_F(StopTest, ClosesARunningCommandsConnectionAndWaitsForItsThread) {
    // Declared before the server so that it is destroyed after it; the command's thread uses the
    // host until it ends.
    GatedHost host;
    std::unique_ptr<THttpServer> server;
    StartHttpServer(server, 0, host);
    const int port = server->BoundPort();

    auto slow = std::async(std::launch::async, [port] { return Get(port, "/?callback=cb&td=cyicr"); });
    // Without this wait the stop could come before the command has started, and the test would
    // prove nothing about a running one.
    host.reader.WaitUntilEntered();
    // A slow command holds up no other connection.
    EXPECT_EQ(Get(port, "/?callback=cb&td=nosuch"),
              ResponseFor(R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)"));

    // Run on a thread of its own, because the stop blocks until the gated command has ended, and
    // this thread has to open the gate.
    auto stopped = std::async(std::launch::async, [&server] { return StopHttpServer(server); });
    // Its connection is closed at once, while the command still runs.
    EXPECT_EQ(slow.get(), "");
    // A wait of zero only asks for the state: the stop must still be waiting, since the gate is
    // shut.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    host.reader.Open();
    // True means that the command's thread ended in time; the next test shows the false case.
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(server, nullptr);
}

TEST_F(StopTest, GivesUpOnACommandThatOutlastsTheWait) {
    // The thread left running still uses the host, so the host outlives the test.
    static GatedHost host;
    std::unique_ptr<THttpServer> server;
    StartHttpServer(server, 0, host);
    const int port = server->BoundPort();

    auto slow = std::async(std::launch::async, [port] { return Get(port, "/?callback=cb&td=cyicr"); });
    host.reader.WaitUntilEntered();
    const auto before = std::chrono::steady_clock::now();
    // The wait runs out while the command is still held. The pointer is cleared even so, so
    // callers cannot tell from it whether the thread has ended.
    EXPECT_FALSE(StopHttpServer(server));
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(slow.get(), "");
    // Only a lower bound: the stop must have waited close to five seconds before giving up.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));

    // When the command ends at last, its road finishes without a reply to anyone, on what the
    // thread still holds of the freed server.
    host.reader.Open();
    // Code 1 and msg "done" come from GatedReaderA, so the command ran to its end after the server
    // was gone.
    const std::string reply = R"(cb({"code":1,"msg":"done","otherinfo":"","cardmes":""});)";
    const std::string expected = Line("callback=cb&td=cyicr&") + Line(reply);
    // The leftover thread cannot be joined from here, so the log is polled for up to 1000 x 10 ms.
    // This also keeps the seams in place until that thread has written its last line.
    for (int i = 0; i < 1000 && seams.Log() != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seams.Log(), expected);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A server whose handler the test drives: "now" answers at once, "later" keeps the responder for
// the test to answer from its own thread, OPTIONS gets a 204.
class HandlerTest : public ::testing::Test {
protected:
    // Not done in SetUp, because each test passes its own limits and these are fixed when the
    // server is built.
    void Start(ServerLimits limits) {
        server = std::make_unique<THttpServer>(
            "HTTPCLAA0", AsyncRequestHandler([this](const HttpRequest& request, HttpResponder responder) {
                HttpReply reply;
                if (request.method == "OPTIONS") {
                    reply.status = 204;
                    reply.headers = {{"Access-Control-Allow-Private-Network", "true"}};
                    responder.Reply(std::move(reply));
                } else if (request.target == "/decorated") {
                    // A check around the handler adds its field; the handler answers later.
                    std::lock_guard<std::mutex> guard(lock);
                    // The responder passed in ends with this call, so the decorated one alone has
                    // to keep the connection open.
                    kept.push_back(responder.WithHeaders({{"Vary", "Origin"}}));
                    changed.notify_all();
                } else if (request.target == "/later") {
                    std::lock_guard<std::mutex> guard(lock);
                    // Moving the responder out of the handler is what postpones the answer: the
                    // handler returns at once and the connection waits for whoever holds a copy.
                    kept.push_back(std::move(responder));
                    changed.notify_all();
                } else {
                    reply.body = "now";
                    responder.Reply(std::move(reply));
                }
            }),
            limits);
        server->SetDefaultPort(0);
        server->Activate();
        port = server->BoundPort();
    }
    void TearDown() override {
        if (server) {
            // kept may still hold responders at this point; the stop has to succeed within its
            // time all the same.
            EXPECT_TRUE(server->Deactivate(std::chrono::seconds(5)));
        }
    }
    // Waits until more than index responders have been kept and returns a copy, so the vector
    // still holds one too. After 10 seconds it returns an empty responder, and the test goes on to
    // its checks instead of hanging.
    HttpResponder WaitForKept(size_t index) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return kept.size() > index; });
        return kept.size() > index ? kept[index] : HttpResponder();
    }
    // Sends a request whose handler keeps its responder (as the index-th kept one), then drops
    // every kept responder unanswered; what the connection received until it closed.
    std::string WhatAForgottenAnswerSends(const std::string& target, size_t index) {
        auto s = Open("GET " + target + " HTTP/1.1\r\n\r\n");
        // The returned copy is dropped at once on purpose. Stored in a variable, it would keep the
        // answer pending after the clear below, and the read would not end.
        WaitForKept(index);
        {
            std::lock_guard<std::mutex> guard(lock);
            kept.clear();
        }
        return ReadToEnd(*s);
    }
    // A connection that has sent request and stays open; reads what comes until the server closes.
    std::unique_ptr<tcp::socket> Open(const std::string& request) {
        auto s = std::make_unique<tcp::socket>(ioc);
        s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        // An empty request opens a connection that sends nothing, as the idle limit test needs.
        if (!request.empty()) asio::write(*s, asio::buffer(request));
        return s;
    }
    static std::string ReadToEnd(tcp::socket& s) {
        std::string got;
        boost::system::error_code ec;
        // The read ends with an error when the server closes. That is the expected end, so ec is
        // not checked and the bytes received so far are returned.
        asio::read(s, asio::dynamic_buffer(got), ec);
        return got;
    }

    LogSeams seams;
    asio::io_context ioc;
    std::unique_ptr<THttpServer> server;
    int port = 0;
    // Guards kept, which handlers fill on the server's threads while the test reads and clears it
    // on its own.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HttpResponder> kept;
};

// The handler sets only the body "now"; status 200, no-store, the length and the closing of the
// connection are what the server adds.
const char kNow[] =
    "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 3\r\nConnection: close\r\n\r\nnow";

TEST_F(HandlerTest, AnswersFromAnotherThreadLaterAndPassesPreflightsOn) {
    Start({});
    // Empty limits leave the number of threads at its default.
    EXPECT_EQ(server->ThreadCount(), DefaultThreadCount());
    EXPECT_GE(server->ThreadCount(), 2);
    // Get blocks until the reply has come, so it needs a thread of its own while this one finds
    // the responder and answers.
    auto later = std::async(std::launch::async, [this] { return Get(port, "/later"); });
    HttpResponder responder = WaitForKept(0);
    EXPECT_FALSE(responder.CallerGone());
    // Meanwhile another connection is served.
    EXPECT_EQ(Get(port, "/"), kNow);
    std::thread([responder] {
        HttpReply reply;
        reply.body = "late";
        responder.Reply(reply);
        responder.Reply(reply);  // only the first answer counts
        responder.Close();
    }).join();
    EXPECT_EQ(
        later.get(),
        "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate");
    // The handler's own field comes first and the server's follow, with a length of 0 for the 204.
    EXPECT_EQ(Exchange(port, "OPTIONS /?td=cyicr HTTP/1.1\r\nOrigin: http://a\r\n\r\n").bytes,
              "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Private-Network: true\r\nCache-Control: "
              "no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(HandlerTest, AResponderWithHeadersAddsThemToTheLaterReplyOrCloses) {
    Start({});
    auto decorated = std::async(std::launch::async, [this] { return Get(port, "/decorated"); });
    HttpResponder responder = WaitForKept(0);
    HttpReply reply;
    reply.headers = {{"X-Own", "1"}};
    std::thread([responder, reply] { responder.Reply(reply); }).join();
    // The order is fixed: the reply's own fields, then those added through WithHeaders, then the
    // server's.
    EXPECT_EQ(decorated.get(),
              "HTTP/1.1 200 OK\r\nX-Own: 1\r\nVary: Origin\r\nCache-Control: no-store\r\nContent-Length: "
              "0\r\nConnection: close\r\n\r\n");
    // Forgotten: the connection closes without a reply.
    EXPECT_EQ(WhatAForgottenAnswerSends("/decorated", 1), "");
}

TEST_F(HandlerTest, ACallerThatClosesIsSeenGoneAndAForgottenAnswerCloses) {
    Start({});
    auto s = Open("GET /later HTTP/1.1\r\n\r\n");
    HttpResponder responder = WaitForKept(0);
    s->close();
    // The server notices the close on its own threads, so this polls for up to 500 x 10 ms.
    for (int i = 0; i < 500 && !responder.CallerGone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(responder.CallerGone());
    responder.Reply({});  // nobody to write to: nothing happens

    // The last copy of a responder dropped unanswered closes its connection without a reply.
    EXPECT_EQ(WhatAForgottenAnswerSends("/later", 1), "");
}

TEST_F(HandlerTest, ListensOnIpv6LoopbackAtTheSamePort) {
    Start({});
    // Where the machine has no IPv6 the server still runs, on IPv4 alone, and there is nothing to
    // check here.
    if (!server->ListensOnIpv6()) GTEST_SKIP() << "no IPv6 on this machine";
    tcp::socket s(ioc);
    s.connect({asio::ip::address_v6::loopback(), static_cast<unsigned short>(port)});
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(ReadToEnd(s), kNow);
    // Taken on IPv6 alone is taken.
    tcp::acceptor squatter(ioc, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    // The system chose this port for the IPv6 socket, so nothing in this test occupies it on IPv4.
    const int squatted = squatter.local_endpoint().port();
    THttpServer second("HTTPCLAA", RequestHandler([](const HttpRequest&, HttpReply&) { return true; }));
    second.SetDefaultPort(squatted);
    // Activation must fail as a whole when one of the two loopback addresses is taken; a server
    // left listening on IPv4 alone would be half started.
    EXPECT_THROW(second.Activate(), std::runtime_error);
    EXPECT_FALSE(second.Active());
}

TEST_F(HandlerTest, IdleAndSlowConnectionsCloseAtTheirLimitsWithALine) {
    ServerLimits limits;
    // The idle limit applies to a connection that has sent nothing, the request limit to one that
    // has begun. They lie 400 ms apart so the measured times tell which of them closed a
    // connection.
    limits.idleTimeout = std::chrono::milliseconds(200);
    limits.requestTimeout = std::chrono::milliseconds(600);
    Start(limits);
    const auto before = std::chrono::steady_clock::now();
    auto silent = Open("");
    auto slow = Open("GET / HTTP/1.1\r\n");
    // The silent connection is read first because it closes first; reading the slow one before it
    // would spoil idleAt.
    EXPECT_EQ(ReadToEnd(*silent), "");
    const auto idleAt = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(ReadToEnd(*slow), "");
    const auto slowAt = std::chrono::steady_clock::now() - before;
    // The bounds allow 10 ms of timer tolerance. Staying under 590 ms shows that the idle limit
    // closed this connection and not the request limit.
    EXPECT_GE(idleAt, std::chrono::milliseconds(190));
    EXPECT_LT(idleAt, std::chrono::milliseconds(590));
    EXPECT_GE(slowAt, std::chrono::milliseconds(590));
    EXPECT_EQ(seams.Log(), Line("HTTP: a connection that sent nothing for 200 ms closed") +
                               Line("HTTP: a request not received whole within 600 ms closed"));
}

TEST_F(HandlerTest, BeyondTheConnectionLimitTheOldestStillSendingGoesThenNewOnesAreRefused) {
    ServerLimits limits;
    limits.maxConnections = 3;
    Start(limits);
    ASSERT_EQ(server->ConnectionLimit(), 3u);
    auto oldest = Open("GET / HTTP/1.1\r\n");
    auto answering = Open("GET /later HTTP/1.1\r\n\r\n");
    // Waiting for the responder makes sure this connection counts as being answered before the
    // next one opens. Otherwise it could be closed as one still sending.
    WaitForKept(0);
    auto sending = Open("GET / HTTP/1.1\r\n");
    // A fourth: the oldest one still sending its request makes room, the one being answered stays.
    EXPECT_EQ(Get(port, "/"), kNow);
    EXPECT_EQ(ReadToEnd(*oldest), "");
    // The fourth connection has ended and the oldest is closed, so this one brings the count back
    // to three: answering, sending and second.
    auto second = Open("GET /later HTTP/1.1\r\n\r\n");
    WaitForKept(1);
    auto third = Open("GET /later HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadToEnd(*sending), "");  // made room for the third in turn
    WaitForKept(2);
    // All three being answered: a new connection is refused.
    EXPECT_EQ(Get(port, "/"), "");
    // Three responders are kept by now, so these waits return at once with copies. Answering them
    // lets the connections finish before TearDown.
    for (size_t i = 0; i < 3; ++i) WaitForKept(i).Reply({});
    EXPECT_EQ(ReadToEnd(*answering),
              "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Room was made twice, by closing oldest and then sending, yet the line stands once: a repeat
    // within the interval is not written again.
    EXPECT_EQ(seams.Log(),
              Line("HTTP: 3 connections open: the oldest one still sending its request closed") +
                  Line("HTTP: 3 connections open, all being answered: a new connection refused"));
}

}  // namespace
}  // namespace varnelle
