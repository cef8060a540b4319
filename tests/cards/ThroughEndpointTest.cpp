// The card commands as the page gets them: real sockets into the real endpoint, whose host holds
// the real reader adapters over each binding of CardBackends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReaderFixture.h"
#include "cards/ElecReader.h"
#include "cards/YhReader.h"
#include "endpoint/HttpServer.h"
#include "endpoint/HttpTestClient.h"
#include "reliability/ReplyScript.h"

namespace varnelle::testing {
namespace {

// The window's part of the command road: the two readers. Printing, settings and links are not
// reached by card commands.
class CardHost final : public ICommandHost {
public:
    // The backend is kept by reference, so it must outlive the host. Renew runs here so that
    // ElecReader and YhReader have something to dereference before the server gets its first
    // request.
    explicit CardHost(CardBackend& backend) : backend_(backend) { Renew(); }

    // Fresh readers (no instance yet), as after a start of the program.
    void Renew() {
        // Both old readers go before either new one is built, so no two generations of a reader
        // share a backend. References handed out earlier die here, so call this only between
        // requests.
        elec_.reset();
        yh_.reset();
        elec_ = std::make_unique<TElecReader>(backend_.Elec());
        yh_ = std::make_unique<TYhReader>(backend_.Yh());
    }

    // The reference is good only until the next Renew or the end of the host.
    ICardReaderA& ElecReader() override { return *elec_; }
    ICardReaderB& YhReader() override { return *yh_; }
    // These three satisfy the interface and turn a stray call into a test failure instead of
    // ignoring it.
    void RequestReceiptPrint(const Receipt&) override { ADD_FAILURE() << "a card command printed"; }
    void SaveUserNo(const std::string&) override { ADD_FAILURE() << "a card command stored a user number"; }
    void OpenLink(const std::string&) override { ADD_FAILURE() << "a card command opened a link"; }

private:
    CardBackend& backend_;
    std::unique_ptr<TElecReader> elec_;
    std::unique_ptr<TYhReader> yh_;
};

class ThroughEndpoint : public ReaderFixture {
protected:
    // The code page is set before the server starts, so that requests are decoded into GBK from
    // the first one. Port 0 lets the system pick a free port, which BoundPort then tells; the
    // assertion comes first, as port_ may only be read from a server that exists.
    void SetUp() override {
        ReaderFixture::SetUp();
        SetLocalCodePageForTesting("GBK");
        host_ = std::make_unique<CardHost>(*backend_);
        StartHttpServer(server_, 0, *host_);
        ASSERT_TRUE(server_ && server_->Active());
        port_ = server_->BoundPort();
    }
    // The server was given a reference to *host_, so it has to stop before the host is freed, and
    // the readers in the host go before the base fixture's own clean-up.
    void TearDown() override {
        StopHttpServer(server_);
        host_.reset();
        ReaderFixture::TearDown();
    }

    // Sends target and returns the reply script, after checking the response around it.
    std::string Send(const std::string& target) {
        // The whole raw response, head included; the script starts after the blank line, four
        // characters past the position found.
        const std::string response = Get(port_, target);
        const size_t head = response.find("\r\n\r\n");
        if (head == std::string::npos) {
            ADD_FAILURE() << target << ": no reply: " << response;
            return {};
        }
        const std::string body = response.substr(head + 4);
        // The expected response is built from the body just received, so this checks the head
        // around it and says nothing about the script itself. Callers must check the returned
        // body.
        EXPECT_EQ(response, ResponseFor(body)) << target;
        return body;
    }

    // Declared before server_, so that even without TearDown the server would be destroyed first.
    std::unique_ptr<CardHost> host_;
    std::unique_ptr<THttpServer> server_;
    int port_ = 0;
};

// Script of a reader A that answers a read with one letter per step, so a swapped or missing step
// shows in the reply: files A to G, then parameters P, Q, R. OpenReader and WriteCard are not
// scripted; the tests count on both then answering 0. One outcome serves repeated calls too, as
// the queue test below needs.
Script Letters() {
    Script s;
    const char* files[] = {"A", "B", "C", "D", "E", "F", "G"};
    for (int i = 0; i < 7; ++i) s["ReadFileText" + std::to_string(i + 1)] = {Outcome::Text(files[i])};
    s["ReadParamText1"] = {Outcome::Text("P")};
    s["ReadParamText2"] = {Outcome::Text("Q")};
    s["ReadParamText3"] = {Outcome::Text("R")};
    return s;
}

// Journal of a first complete read on reader A, twelve entries: create, the open, seven files,
// three parameters. The suffix @1 ties a call to the first instance, so a second instance made by
// mistake would not match.
std::vector<std::string> FullReadA() {
    std::vector<std::string> calls = {"create", "OpenReader(0)@1"};
    for (int i = 1; i <= 7; ++i) calls.push_back("ReadFileText" + std::to_string(i) + "@1");
    for (int i = 1; i <= 3; ++i) calls.push_back("ReadParamText" + std::to_string(i) + "@1");
    return calls;
}

// Reader B is closed before it is initialized, even on a new instance, so a complete read starts
// with CloseReader.
const std::vector<std::string> kFullReadB = {"create", "CloseReader@1", "InitReader(QZT)@1",
                                             "ReadFilesText@1", "ReadParameterText@1"};

// The fourteen write fields in the request, percent-encoded UTF-8, with their order's names.
const std::string kWriteFields =
    "ef1=1001&ef2=%E5%BC%A0%E4%B8%89&ef31=a+b&ef32=32&ef41=41&ef42=42"
    "&ef5=%E8%A7%A3%E6%94%BE%E8%B7%AF88%E5%8F%B7&certPwd=cert-S1&limitPwd=limit-S2&extPwd=ext-S3"
    "&key1=key-K1&key2=key-K2&key3=key-K3&key4=key-K4";
// The values of the last seven fields of kWriteFields. Keep the two in step: a secret changed only
// there would no longer be looked for in the log.
const char* const kSecrets[] = {"cert-S1", "limit-S2", "ext-S3", "key-K1", "key-K2", "key-K3", "key-K4"};

// Runs one command per case on fresh readers, after any requests the case needs first, and
// compares both ends: the fields parsed from the reply and the calls that reached the component.
TEST_P(ThroughEndpoint, EachCardCommandsReplyAsThePageGetsIt) {
    CardBackend& b = *backend_;
    // From the UTF-8 of this source to the local code page, and from there to the form in which
    // the binding's component holds its texts. Scripts and expected journal entries need it
    // wherever they are not plain ASCII.
    auto N = [&b](const std::string& utf8) { return b.Native(Utf8ToLocal(utf8)); };

    // Texts a card may hold that would break a line of script if they went out as they are;
    // the last character's second GBK byte is a backslash, which must not be taken for one.
    const std::string files = "0|a\"b\\c\r\nd\t" + std::string("\x01") + "e淺";
    // The number sent back as otherinfo is the piece between the first and second bar, here the
    // name with the quote and the backslash; the whole text goes out as cardmes. The line feed
    // sits in the third piece, so it is seen in msg and cardmes only.
    const std::string params = "0|王\"小\\明|x\ny";
    const std::string awkwardMsg =
        "<ReadFiles>" + files + "</ReadFiles><ReadFileParameter>" + params + "</ReadFileParameter>";
    // The init status passes because it contains "0|"; what follows the bar does not matter.
    const Script goodB = {{"InitReader", {Outcome::Text("0|ready")}},
                          {"ReadFilesText", {Outcome::Text(N(files))}},
                          {"ReadParameterText", {Outcome::Text(N(params))}}};
    // Works on a copy, so cases do not affect one another. It replaces the outcomes of op, or adds
    // them where goodB has none, as for WriteCardInfo.
    auto withB = [&goodB](const std::string& op, Outcome outcome) {
        Script s = goodB;
        s[op] = {std::move(outcome)};
        return s;
    };

    // The reader a case does not use gets an empty script, and its journal is not compared.
    struct Case {
        std::string name;
        Script a, b;
        std::vector<std::string> before;  // sent first, replies not looked at
        std::string query;                // after "/?callback=cb&td="
        int code;
        std::string msg, otherinfo, cardmes;  // decoded from the reply, UTF-8
        char reader;                          // whose journal the command adds to
        std::vector<std::string> calls;       // what the command did on that reader's component
    };
    // A code other than 0 from OpenReader ends the read: the reply has code -1 and the 3 appears
    // only in the message.
    Script openFails = Letters();
    openFails["OpenReader"] = {Outcome::Code(3)};
    // WriteCard's code, by contrast, goes to the page unchanged, so 7 is expected as the reply's
    // code.
    Script writes7 = Letters();
    writes7["WriteCard"] = {Outcome::Code(7)};
    // The arguments in the order the component gets them. The request's "a+b" arrives as "a b",
    // since a plus sign in a query stands for a space, and the last 0 is added by the adapter, not
    // taken from a field.
    const std::string writeArgs = "1001," + N("张三") + ",a b,32,41,42," + N("解放路88号") +
                                  ",cert-S1,limit-S2,ext-S3,key-K1,key-K2,key-K3,key-K4,0";
    // Cases worth knowing before a change: a write needs the instance made by an earlier read,
    // otherwise it answers -1 without touching the component, while fcy and fsqb answer 0 even
    // with nothing to release. For sqbicw only the exact text "0" is success, "00" gives -1, and
    // the reader is closed after both.
    const std::vector<Case> cases = {
        {"complete read",
         Letters(),
         {},
         {},
         "cyicr",
         0,
         "<ReadFiles>A|B|C|D|E|F|G</ReadFiles><ReadFileParameter>P|Q|R</ReadFileParameter>",
         "P",
         "",
         'A',
         FullReadA()},
        {"failing open",
         openFails,
         {},
         {},
         "cyicr",
         -1,
         "读卡失败:3",
         "",
         "",
         'A',
         {"create", "OpenReader(0)@1"}},
        {"write after a read",
         writes7,
         {},
         {"/?td=cyicr"},
         "cyicw&" + kWriteFields,
         7,
         "",
         "",
         "",
         'A',
         {"WriteCard(" + writeArgs + ")@1"}},
        {"write before any read", writes7, {}, {}, "cyicw&" + kWriteFields, -1, "", "", "", 'A', {}},
        {"fcy after a read", Letters(), {}, {"/?td=cyicr"}, "fcy", 0, "卸载成功", "", "", 'A', {"destroy@1"}},
        {"fcy with no instance", Letters(), {}, {}, "fcy", 0, "卸载成功", "", "", 'A', {}},
        {"read with quotes, backslashes and line breaks",
         {},
         goodB,
         {},
         "sqbicr",
         0,
         awkwardMsg,
         "王\"小\\明",
         params,
         'B',
         kFullReadB},
        {"init fails",
         {},
         withB("InitReader", Outcome::Text("1|busy")),
         {},
         "sqbicr",
         -1,
         "初始化失败:1|busy",
         "",
         "",
         'B',
         {"create", "CloseReader@1", "InitReader(QZT)@1"}},
        {"sqbicw answered 0",
         {},
         withB("WriteCardInfo", Outcome::Text("0")),
         {"/?td=sqbicr"},
         "sqbicw&cardinfo=0%7C1001%7C%E7%8E%8B%E5%B0%8F%E6%98%8E",
         0,
         "",
         "",
         "",
         'B',
         {"WriteCardInfo(" + N("0|1001|王小明") + ")@1", "CloseReader@1"}},
        {"sqbicw answered 00",
         {},
         withB("WriteCardInfo", Outcome::Text("00")),
         {"/?td=sqbicr"},
         "sqbicw&cardinfo=0%7C1001",
         -1,
         "",
         "",
         "",
         'B',
         {"WriteCardInfo(0|1001)@1", "CloseReader@1"}},
        {"fsqb after a read", {}, goodB, {"/?td=sqbicr"}, "fsqb", 0, "", "", "", 'B', {"CloseReader@1"}},
        {"fsqb with no wrapper", {}, goodB, {}, "fsqb", 0, "", "", "", 'B', {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Readers first, journals second: whatever the old readers do to their components while
        // being destroyed is then wiped by Reset and cannot count towards this case.
        host_->Renew();
        b.CardA().Reset();
        b.CardB().Reset();
        b.CardA().Load(c.a);
        b.CardB().Load(c.b);
        for (const std::string& target : c.before) Send(target);
        ScriptedCard& card = c.reader == 'A' ? b.CardA() : b.CardB();
        // Marks where the preparing requests end. After one complete read by reader A it is 12, so
        // the entry at index 12 is the first made by the command under test.
        const size_t done = card.Journal().size();

        const std::string script = Send("/?callback=cb&td=" + c.query);
        const auto reply = ParseReplyScript(script);
        // Fatal, because the lines below dereference the reply; a failure here also ends the
        // remaining cases.
        ASSERT_TRUE(reply.has_value()) << "not one valid line of script: " << script;
        EXPECT_EQ(reply->callback, "cb");
        EXPECT_EQ(reply->code, c.code) << script;
        EXPECT_EQ(reply->msg, c.msg) << script;
        EXPECT_EQ(reply->otherinfo, c.otherinfo) << script;
        EXPECT_EQ(reply->cardmes, c.cardmes) << script;

        // One copy, so that both iterators below belong to the same vector.
        const std::vector<std::string> journal = card.Journal();
        EXPECT_EQ(std::vector<std::string>(journal.begin() + static_cast<long>(done), journal.end()),
                  c.calls);
    }
}

TEST_P(ThroughEndpoint, TheLogOfACardWriteShowsNoSecret) {
    backend_->CardA().Load(Letters());
    // Without this read there is no instance and the write would be refused before it reached the
    // component.
    Send("/?td=cyicr");
    const std::string reply = Send("/?callback=cb&td=cyicw&" + kWriteFields);
    EXPECT_EQ(reply, R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)");
    // The component gets the secrets themselves; only the log hides them.
    EXPECT_NE(
        backend_->CardA().Journal().back().find("cert-S1,limit-S2,ext-S3,key-K1,key-K2,key-K3,key-K4,0"),
        std::string::npos);

    const std::vector<std::string> lines = LogLines();
    // Guards the step back by three from the end, which would be out of range in a shorter log.
    ASSERT_GE(lines.size(), 3u);
    const std::vector<std::string> tail(lines.end() - 3, lines.end());
    // The request is logged decoded, with an ampersand after each field, the last included. Field
    // names stay readable and only the seven values become ***. The reply is logged as it was
    // sent.
    const std::vector<std::string> expected = {
        L("callback=cb&td=cyicw&ef1=1001&ef2=张三&ef31=a b&ef32=32&ef41=41&ef42=42&ef5=解放路88号"
          "&certPwd=***&limitPwd=***&extPwd=***&key1=***&key2=***&key3=***&key4=***&"),
        L("写卡"), reply};
    EXPECT_EQ(tail, expected);
    // The whole log is searched, not just the three lines above, so a secret written by some
    // earlier or lower layer would be found too.
    for (const std::string& line : lines)
        for (const char* secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Many requests at once from the test's own thread, each on a connection of its own.
class Crowd {
public:
    // Only the first connects are started here; nothing moves until RunUntil runs ioc_. The
    // handlers keep this, references to the sockets and views of request_ and replies_, so the
    // object must stay where it is, and replies_ gets its full size before the first handler is
    // made.
    Crowd(int port, int n, const std::string& request) : request_(request), replies_(static_cast<size_t>(n)) {
        namespace asio = boost::asio;
        for (int i = 0; i < n; ++i) {
            // Held by pointer, so the reference captured below stays valid while sockets_ grows.
            sockets_.push_back(std::make_unique<asio::ip::tcp::socket>(ioc_));
            auto& s = *sockets_.back();
            const size_t index = static_cast<size_t>(i);
            s.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                            [this, &s, index](boost::system::error_code ec) {
                                if (ec) return Done(index);
                                asio::async_write(
                                    s, asio::buffer(request_),
                                    [this, &s, index](boost::system::error_code e, std::size_t) {
                                        if (e) return Done(index);
                                        // With no completion condition the read goes on until the
                                        // stream ends or fails, so a finished read means the
                                        // server closed the connection, not merely that some bytes
                                        // came.
                                        asio::async_read(s, asio::dynamic_buffer(replies_[index]),
                                                         [this, index](boost::system::error_code,
                                                                       std::size_t) { Done(index); });
                                    });
                            });
        }
    }
    // Runs until count connections have ended or the time is up; how many have.
    size_t RunUntil(size_t count, std::chrono::milliseconds limit) {
        // Short slices let the count be checked often. A slice may finish more connections than
        // asked for, so the result can exceed count, and it is a total since construction, not
        // since the last call.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (ended_ < count && std::chrono::steady_clock::now() < end)
            ioc_.run_for(std::chrono::milliseconds(5));
        return ended_;
    }
    // The reply scripts of the connections that have ended (an empty one for a close without reply).
    std::vector<std::string> Scripts() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < replies_.size(); ++i) {
            if (!ended_at_[i]) continue;
            const size_t head = replies_[i].find("\r\n\r\n");
            out.push_back(head == std::string::npos ? "" : replies_[i].substr(head + 4));
        }
        return out;
    }
    // Closing cancels the pending reads; poll then runs their handlers, which record these
    // connections as ended while the object still exists.
    void CloseAll() {
        for (auto& s : sockets_) {
            boost::system::error_code ignored;
            s->close(ignored);
        }
        ioc_.poll();
    }

private:
    // A connection counts once, however often its end is reported.
    void Done(size_t index) {
        if (index >= ended_at_.size()) ended_at_.resize(replies_.size());
        if (!ended_at_[index]) ++ended_;
        ended_at_[index] = true;
    }

    boost::asio::io_context ioc_;
    std::string request_;
    std::vector<std::string> replies_;
    // Sized from replies_, so it must stay declared after it: members are initialized in the order
    // of declaration.
    std::vector<bool> ended_at_ = std::vector<bool>(replies_.size());
    // Declared after ioc_, so the sockets are destroyed before the context they belong to.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets_;
    size_t ended_ = 0;
};

// Takes the number after "Threads:", eight characters into the line; stoi skips the white space
// before it. Where /proc does not exist the result is -1 each time, so comparing two results tells
// something only on systems that have it.
int ThreadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

const char kCardRead[] = "GET /?callback=cb&td=cyicr HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// The script of a refused read, compared byte for byte: code -1 and no message, so the reason is
// found only in the log.
const char kBusyReply[] = R"(cb({"code":-1,"msg":"","otherinfo":"","cardmes":""});)";
const char kReadReply[] =
    R"(cb({"code":0,"msg":"<ReadFiles>A|B|C|D|E|F|G</ReadFiles><ReadFileParameter>P|Q|R</ReadFileParameter>","otherinfo":"P","cardmes":""});)";

TEST_P(ThroughEndpoint, ReadsBeyondTheQueueBehindAHungReadAnswerBusyAtOnceOnTheSameThreads) {
    ScriptedCard& card = backend_->CardA();
    card.Load(Letters());
    // The first read will stop inside this step until ReleaseHold, keeping reader A's worker
    // occupied.
    card.Hold("ReadFileText1");
    auto hung = std::async(std::launch::async, [this] { return Send("/?callback=cb&td=cyicr"); });
    // The crowd may start only once the read is in the component. Were it still queued, it would
    // take one of the waiting places and the counts below would be off by one.
    ASSERT_TRUE(card.WaitHeld(std::chrono::seconds(10)));
    const int threads = ThreadsOfThisProcess() - 1;  // the std::async thread waiting for the hung read

    constexpr size_t kReads = 100;
    constexpr size_t kWaiting = TCardWorker::kDefaultQueueLimit;
    Crowd crowd(port_, kReads, kCardRead);
    // While the hold lasts, only refused reads can end. With a queue of q places, q reads stay
    // waiting and 100 - q must come back.
    EXPECT_EQ(crowd.RunUntil(kReads - kWaiting, std::chrono::seconds(10)), kReads - kWaiting);
    // Waiting reads must not cost a thread each; the count is the same as before the crowd came.
    EXPECT_EQ(ThreadsOfThisProcess() - 1, threads);
    std::vector<std::string> busy = crowd.Scripts();
    EXPECT_EQ(std::count(busy.begin(), busy.end(), kBusyReply), static_cast<long>(kReads - kWaiting));
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  - reader A is busy"),
              static_cast<long>(kReads - kWaiting));

    card.ReleaseHold();
    EXPECT_EQ(hung.get(), kReadReply);
    // The target is again a total: the refused reads are already in it, so this waits for the
    // queued ones.
    EXPECT_EQ(crowd.RunUntil(kReads, std::chrono::seconds(20)), kReads);
    const std::vector<std::string> all = crowd.Scripts();
    EXPECT_EQ(std::count(all.begin(), all.end(), kReadReply), static_cast<long>(kWaiting));
    const std::vector<std::string> journal = card.Journal();
    // The hung read and the queued ones opened the reader; a refused read never got that far.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "OpenReader(0)@1"), static_cast<long>(kWaiting + 1));
}

TEST_P(ThroughEndpoint, AReadWhoseCallerHasGoneIsDroppedNotRun) {
    ScriptedCard& card = backend_->CardA();
    card.Load(Letters());
    card.Hold("ReadFileText1");
    auto hung = std::async(std::launch::async, [this] { return Send("/?callback=cb&td=cyicr"); });
    ASSERT_TRUE(card.WaitHeld(std::chrono::seconds(10)));
    {
        Crowd gone(port_, 5, kCardRead);
        // The count is not checked: the call is there to run the connects and sends for 300 ms.
        gone.RunUntil(5, std::chrono::milliseconds(300));  // sent; nothing comes back yet
        gone.CloseAll();
    }
    // The server learns of the closes as they reach it; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto live = std::async(std::launch::async, [this] { return Send("/?callback=cb&td=cyicr"); });
    // Its request line logged: it waits in the queue behind the five.
    const auto requests = [this] {
        const std::vector<std::string> lines = LogLines();
        return std::count(lines.begin(), lines.end(), "callback=cb&td=cyicr&");
    };
    // Seven request lines: the hung read, the five abandoned ones and the live one. The wait is at
    // most 500 times 10 ms, about five seconds, and releasing the hold earlier could let the live
    // read arrive at an empty queue.
    for (int i = 0; i < 500 && requests() < 7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    card.ReleaseHold();
    EXPECT_EQ(hung.get(), kReadReply);
    EXPECT_EQ(live.get(), kReadReply);
    const std::vector<std::string> journal = card.Journal();
    // The hung read and the live one; the five in between were taken from the queue without a call
    // to the component.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "OpenReader(0)@1"), 2);
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "  - reader A: the caller has gone; the command is not run"),
        5);
}

INSTANTIATE_TEST_SUITE_P(Bindings, ThroughEndpoint, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace varnelle::testing
