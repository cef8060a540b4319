// The client's core as the window, the probe and the benchmarks assemble it: real sockets into
// its endpoint, both readers over fake components, the print and link hand-overs injected, and
// its bounded close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ClientCore.h"
#include "endpoint/HttpServer.h"
#include "endpoint/HttpTestClient.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "testing/TempDir.h"

namespace varnelle::testing {
namespace {

using namespace std::chrono_literals;

// What the fake components and the injected hand-overs saw, shared with the fakes so it outlives
// the core and any thread it gave up on.
struct Desk {
    std::mutex lock;
    std::condition_variable changed;
    bool holdReads = false;  // reader A's open call and reader B's init call wait while this is set
    int insideRead = 0;
    int elecAlive = 0;
    int yhAlive = 0;
    std::vector<std::string> cardWrites;
    std::vector<Receipt> receipts;
    std::vector<std::string> links;

    void Update(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> guard(lock);
            change();
        }
        changed.notify_all();
    }
    // A component call that returns only once holdReads is cleared.
    void Hold() {
        Update([&] { ++insideRead; });
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return !holdReads; });
        }
        Update([&] { --insideRead; });
    }
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, done);
    }
};

class FakeElec final : public IElecActiveX {
public:
    explicit FakeElec(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {
        desk_->Update([&] { ++desk_->elecAlive; });
    }
    ~FakeElec() override {
        desk_->Update([&] { --desk_->elecAlive; });
    }
    int16_t OpenReader(int32_t) override {
        desk_->Hold();
        return 0;
    }
    std::string ReadFileText(int index) override { return "a" + std::to_string(index); }
    std::string ReadParamText(int index) override { return "p" + std::to_string(index); }
    int16_t WriteCard(const std::array<std::string, 14>& fields, int32_t) override {
        desk_->Update([&] { desk_->cardWrites.push_back("A:" + fields[0]); });
        return 0;
    }

private:
    std::shared_ptr<Desk> desk_;
};

class FakeYh final : public IYhCardReader {
public:
    explicit FakeYh(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {
        desk_->Update([&] { ++desk_->yhAlive; });
    }
    ~FakeYh() override {
        desk_->Update([&] { --desk_->yhAlive; });
    }
    std::string InitReader(const std::string&) override {
        desk_->Hold();
        return "0|";
    }
    std::string CloseReader() override { return "0"; }
    std::string ReadFilesText() override { return "0|files"; }
    std::string ReadParameterText() override { return "0|42|x"; }
    std::string WriteCardInfo(const std::string& info) override {
        desk_->Update([&] { desk_->cardWrites.push_back("B:" + info); });
        return "0";
    }

private:
    std::shared_ptr<Desk> desk_;
};

TClientCore::Options OptionsFor(const std::shared_ptr<Desk>& desk) {
    TClientCore::Options o;
    o.ElecReaderFactory = [desk] { return std::make_unique<FakeElec>(desk); };
    o.YhReaderFactory = [desk] { return std::make_unique<FakeYh>(desk); };
    o.RequestReceiptPrint = [desk](const Receipt& r) { desk->Update([&] { desk->receipts.push_back(r); }); };
    o.OpenLink = [desk](const std::string& link) { desk->Update([&] { desk->links.push_back(link); }); };
    return o;
}

std::string Body(const std::string& response) {
    const std::size_t head = response.find("\r\n\r\n");
    return head == std::string::npos ? std::string() : response.substr(head + 4);
}

class ClientCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLocalCodePageForTesting("GBK");
        SetExecutableDirectoryForTesting(dir_.dir());
        // These tests call the endpoint from outside a browser.
        varnelle::testing::WriteFile(dir_.path() / "cliconfig.ini", "[GlbSet]\r\nHTTPOPEN=1\r\n");
    }
    void TearDown() override { SetExecutableDirectoryForTesting({}); }

    TempDir dir_;
    std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
};

TEST_F(ClientCoreTest, EveryCommandReachesItsPartOfTheClient) {
    TClientCore core(OptionsFor(desk_));
    core.StartHttpServer(0);
    ASSERT_TRUE(core.ServerActive());
    EXPECT_EQ(core.BoundAddress(), "127.0.0.1");
    const int port = core.BoundPort();

    struct Row {
        std::string target;
        std::string reply;
        std::function<void()> check;
    };
    const std::vector<Row> rows = {
        {"/?callback=cb&td=cyicr",
         R"(cb({"code":0,"msg":"<ReadFiles>a1|a2|a3|a4|a5|a6|a7</ReadFiles><ReadFileParameter>p1|p2|p3</ReadFileParameter>","otherinfo":"p1","cardmes":""});)",
         [&] { EXPECT_EQ(desk_->elecAlive, 1); }},
        {"/?callback=cb&td=cyicw&ef1=E1", R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)",
         [&] { EXPECT_EQ(desk_->cardWrites.back(), "A:E1"); }},
        {"/?callback=cb&td=sqbicr",
         R"(cb({"code":0,"msg":"<ReadFiles>0|files</ReadFiles><ReadFileParameter>0|42|x</ReadFileParameter>","otherinfo":"42","cardmes":"0|42|x"});)",
         [&] { EXPECT_EQ(desk_->yhAlive, 1); }},
        {"/?callback=cb&td=sqbicw&cardinfo=C9", R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)",
         [&] { EXPECT_EQ(desk_->cardWrites.back(), "B:C9"); }},
        {"/?callback=cb&td=print&Title=T1&PayMoney=9.50&typ=2",
         R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)",
         [&] {
             ASSERT_EQ(desk_->receipts.size(), 1u);
             EXPECT_EQ(desk_->receipts[0].Title, "T1");
             EXPECT_EQ(desk_->receipts[0].PayMoney, "9.50");
             EXPECT_EQ(desk_->receipts[0].typ, "2");
         }},
        {"/?callback=cb&td=setusno&usr=777", R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)",
         [&] { EXPECT_NE(ReadFile(dir_.path() / "cliconfig.ini").find("USERNO=777"), std::string::npos); }},
        {"/?callback=cb&td=qq&usr=12345", R"(cb({"code":0,"msg":"","otherinfo":"12345","cardmes":""});)",
         [&] {
             ASSERT_EQ(desk_->links.size(), 1u);
             EXPECT_EQ(desk_->links[0].rfind("tencent://message/?uin=12345", 0), 0u) << desk_->links[0];
         }},
        {"/?callback=cb&td=nosuch", R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)", [] {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(Body(Get(port, row.target)), row.reply);
        std::lock_guard<std::mutex> guard(desk_->lock);
        row.check();
    }

    // Nothing hangs: the close ends every thread, frees both instances and stops the endpoint.
    EXPECT_TRUE(core.Close());
    EXPECT_FALSE(core.LeftThreadsRunning());
    EXPECT_FALSE(core.ServerActive());
    EXPECT_EQ(desk_->elecAlive, 0);
    EXPECT_EQ(desk_->yhAlive, 0);
    EXPECT_TRUE(Exchange(port, "GET /?callback=cb&td=cyicr HTTP/1.1\r\n\r\n", false, 2s).bytes.empty());
}

// Closed (no HTTPOPEN): a command runs only for a request that carries this start's token and a
// loopback Host; every other caller gets 403 and nothing runs.
TEST_F(ClientCoreTest, OnlyTheStartsOwnTokenReachesTheCommands) {
    varnelle::testing::WriteFile(dir_.path() / "cliconfig.ini", "[GlbSet]\r\nCLIURL=http://app.example/pay\r\n");
    TClientCore core(OptionsFor(desk_));
    core.StartHttpServer(0);
    const int port = core.BoundPort();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string mark = "X-Varnelle-Caller: ";
    ASSERT_EQ(core.CallerToken().size(), 32u);
    TClientCore other(OptionsFor(desk_));
    ASSERT_NE(other.CallerToken(), core.CallerToken());
    struct Row {
        std::string headers;
        bool served;
    };
    const Row rows[] = {
        {host, false},
        {host + mark + other.CallerToken() + "\r\n", false},
        {"Host: evil.test:" + std::to_string(port) + "\r\n" + mark + core.CallerToken() + "\r\n", false},
        {host + mark + core.CallerToken() + "\r\n", true},
    };
    for (const Row& row : rows) {
        const std::string got =
            Exchange(port, "GET /?callback=cb&td=qq&usr=12345 HTTP/1.1\r\n" + row.headers + "\r\n").bytes;
        EXPECT_EQ(got.rfind(row.served ? "HTTP/1.1 200" : "HTTP/1.1 403", 0), 0u) << row.headers << got;
        EXPECT_EQ(Body(got).empty(), !row.served) << row.headers;
    }
    std::lock_guard<std::mutex> guard(desk_->lock);
    EXPECT_EQ(desk_->links.size(), 1u);
}

// Card reads waiting for a slow card, more of them than the endpoint has I/O threads: none of
// those threads waits for the card, so the page's other commands are answered meanwhile.
TEST_F(ClientCoreTest, CardReadsWaitingForTheCardHoldNoIoThread) {
    desk_->holdReads = true;
    TClientCore core(OptionsFor(desk_));
    core.StartHttpServer(0);
    const int port = core.BoundPort();
    // Within the reader's queue, so every one of them waits rather than being refused at once.
    const int waiting = std::min(DefaultThreadCount() + 1, 24);
    std::vector<std::thread> pages;
    for (int i = 0; i < waiting; ++i) pages.emplace_back([port] { Get(port, "/?callback=cb&td=cyicr"); });
    ASSERT_TRUE(desk_->WaitFor([&] { return desk_->insideRead == 1; }));
    std::this_thread::sleep_for(300ms);  // the other reads reach the endpoint and wait there

    const Received other = Exchange(port, "GET /?callback=cb&td=nosuch HTTP/1.1\r\n\r\n", false, 5s);
    EXPECT_FALSE(other.timedOut);
    EXPECT_EQ(Body(other.bytes), R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)");

    desk_->Update([&] { desk_->holdReads = false; });
    for (std::thread& page : pages) page.join();
    EXPECT_TRUE(core.Close());
}

TEST_F(ClientCoreTest, ASecondCoreOnTheSamePortDoesNotStartAndTheFirstServesOn) {
    TClientCore first(OptionsFor(desk_));
    first.StartHttpServer(0);
    TClientCore second(OptionsFor(desk_));
    EXPECT_THROW(second.StartHttpServer(first.BoundPort()), std::runtime_error);
    EXPECT_FALSE(second.ServerActive());
    EXPECT_TRUE(second.Close());
    EXPECT_EQ(Body(Get(first.BoundPort(), "/?callback=cb&td=nosuch")),
              R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)");
}

// A card call on each reader that does not return by itself: the close gives up on both within
// its bounds (the readers' bound once, not once per reader), says so, and the core can be freed
// at once. When the calls return later, each instance is freed on its reader's own thread and
// nothing freed is touched. The process then ends the way the client's
// does, without joining that thread, so this runs in a child process of its own.
void HungCardCallAtClose(const std::shared_ptr<Desk>& desk) {
    desk->holdReads = true;
    TClientCore::Options options = OptionsFor(desk);
    constexpr auto bound = 2000ms;
    options.ReaderShutdownBound = bound;
    auto core = std::make_unique<TClientCore>(std::move(options));
    core->StartHttpServer(0);
    const int port = core->BoundPort();
    std::thread pageA([port] { Get(port, "/?callback=cb&td=cyicr"); });
    std::thread pageB([port] { Get(port, "/?callback=cb&td=sqbicr"); });
    if (!desk->WaitFor([&] { return desk->insideRead == 2; })) std::_Exit(2);

    const auto start = std::chrono::steady_clock::now();
    const bool ended = core->Close();
    const auto took = std::chrono::steady_clock::now() - start;
    if (ended || !core->LeftThreadsRunning()) std::_Exit(3);
    // The readers' bound, with room for a sanitizer's slowness: no I/O thread waits for a card,
    // so the endpoint stops at once.
    if (took > bound + 1500ms) std::_Exit(4);
    core.reset();

    desk->Update([&] { desk->holdReads = false; });
    if (!desk->WaitFor([&] { return desk->elecAlive == 0 && desk->yhAlive == 0 && desk->insideRead == 0; }))
        std::_Exit(5);
    pageA.join();
    pageB.join();
    EndProcessLeavingThreads(0);
}

TEST_F(ClientCoreTest, HungCardCallsAreReportedAsThreadsLeftRunningAndTheCloseStaysBounded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(HungCardCallAtClose(desk_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnelle::testing
