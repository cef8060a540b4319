// Hostile requests against the running endpoint over raw sockets, in the probe and in the whole
// client: each row with the outcome it must have, within a bounded time, and nothing written to
// the settings file that was not asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "reliability/Probe.h"
#include "reliability/ReplyScript.h"

namespace varnelle::testing {
namespace {

// The whole-request limit: the probe is given a short one, the client has its fixed one.
std::chrono::milliseconds TimeoutOf(Program p) { return p == Program::kProbe ? 1500ms : 30000ms; }
// A connection that sends nothing is closed sooner, at the idle limit (never after the whole-request
// limit).
std::chrono::milliseconds IdleOf(Program p) { return std::min<std::chrono::milliseconds>(TimeoutOf(p), 15000ms); }
// An answer or a refusal comes at once; the bound leaves room for a sanitizer's slowness. The
// thread sanitizer makes the largest requests (twenty thousand parameters, a 25 ms answer in a
// release build) take several seconds on two busy cores.
#if defined(__SANITIZE_THREAD__)
constexpr auto kPrompt = 30s;
#else
// Shorter than the 8 s for which a prompt row waits below, so an answer that is late but still
// comes is measured and reported with its time.
constexpr auto kPrompt = 5s;
#endif
// CLIURL empty: the client's window shows a blank page and goes nowhere.
const std::string kSettings =
    "; counter 7\r\n[GlbSet]\r\nCLIURL=\r\nUSERNO=U7\r\nSYSNAME=\xd6\xd0\xce\xc4\r\n"
    "HTTPPORT=@PORT@\r\nHTTPOPEN=1\r\n"
    "[Other]\r\nUSERNO=keep\r\n";

// The reply is a script call around a JSON object. Empty("cb", "7") gives
// cb({"code":0,"msg":"","otherinfo":"7","cardmes":""}); and without a callback the text starts at
// the parenthesis. The arguments are inserted as they are, so pass only text that needs no
// escaping.
std::string Empty(const std::string& callback = "", const std::string& otherinfo = "") {
    return callback + R"(({"code":0,"msg":"","otherinfo":")" + otherinfo + R"(","cardmes":""});)";
}

// One process per test, not per row: the client takes a browser engine to start.
class BadInput : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        ProbeOptions o;
        o.program = GetParam();
        // The text has a comment, bytes beyond ASCII and a second USERNO in another section. The
        // tests compare the whole file, so a write that disturbed any of these would show.
        o.settings = kSettings;
        // Only the probe takes its limit from the command line, 1500 ms here. For the client,
        // TimeoutOf must agree with the limit built into it.
        if (o.program == Program::kProbe) o.args = {"--timeout-ms", std::to_string(timeout_.count())};
        o.env = {"VARNELLE_LINK_OPENER=/bin/true"};
        probe_ = std::make_unique<Probe>(o);
        ASSERT_TRUE(probe_->Start()) << ReadFile(probe_->OutputFile());
        // Read back after the start, so later comparisons use the file as the running program has
        // it, not the text with its port placeholder.
        settings_ = ReadFile(probe_->SettingsFile());
    }
    void TearDown() override {
        // Nothing is left to stop if the start failed or the program died; the tests themselves
        // check that it is still running at their end.
        if (!probe_ || !probe_->Running()) return;
        const Probe::Stopped s = probe_->Stop(30s);
        // Asks for a normal exit with status 0, so a crash on the way out or an error status fails
        // the test and prints the program's output.
        EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << "status " << s.status << "\n"
                                                                 << ReadFile(probe_->OutputFile());
    }
    // The lines of request roads: the endpoint's own lines about its limits ("HTTP: ...") left out.
    std::vector<std::string> RoadLines() const {
        std::vector<std::string> lines;
        for (std::string& line : probe_->LogLines()) {
            // The message of a log line starts at column 21, after a fixed prefix. compare throws
            // for a line shorter than that, so every log line must carry the full prefix.
            if (line.compare(21, 6, "HTTP: ") != 0) lines.push_back(std::move(line));
        }
        return lines;
    }
    const std::chrono::milliseconds timeout_ = TimeoutOf(GetParam());
    const std::chrono::milliseconds idle_ = IdleOf(GetParam());
    std::unique_ptr<Probe> probe_;
    std::string settings_;
};

// Apart from kReply, each outcome means a close without a single byte sent back; they differ in
// when it comes. In the probe the two waiting outcomes fall together at 1500 ms, since the idle
// limit is the smaller of 15 s and the whole limit. In the client they are 15 s and 30 s.
enum class Outcome { kReply, kClosed, kClosedAtTimeout, kClosedWhenIdle };

struct Row {
    const char* name;
    // The request cut into the parts that are sent one after another. An empty list makes a
    // connection that sends nothing.
    std::vector<std::string> pieces;
    Outcome outcome;
    std::string body;  // kReply: the exact reply text
    bool halfClose = false;
    std::chrono::milliseconds pause{0};
};

std::string Big(std::size_t n, char c) { return std::string(n, c); }

// ManyParameters(2) gives "a0=0&a1=1&". The trailing separator lets the caller append further
// pairs directly.
std::string ManyParameters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "a" + std::to_string(i) + "=" + std::to_string(i) + "&";
    return s;
}

TEST_P(BadInput, EveryHostileRequestHasItsOutcome) {
    // The longest callback name that is accepted. One character more, and the reply comes without
    // any callback.
    const std::string longName(128, 'c');
    // The command and its value stand last, so a reply holding 7 proves that the parameters were
    // read to the end and none of the twenty thousand pushed them out.
    const std::string form = ManyParameters(20000) + "td=qq&usr=7";
    // One piece per byte, 66 in all. With a pause of a fifteenth of the limit, 100 ms in the
    // probe, the header would need about 6.5 s against 1.5 s, so bytes that keep arriving must not
    // extend the limit.
    std::vector<std::string> slow;
    for (char c : std::string("GET /?td=qq&usr=1 HTTP/1.1\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n\r\n"))
        slow.emplace_back(1, c);
    // Size rows go just past a limit: 1048577 is 1 MiB plus one byte, and the chunk size 100001 is
    // the same number in hexadecimal. Strings with a zero byte need their length given, or they
    // would end there. Among the replies, "1%002" loses its NUL and becomes "12", while bad
    // escapes stay as typed. Ill-formed UTF-8 in one value empties the whole request, so even the
    // valid callback cb is missing from the reply. A callback that is not a plain, possibly dotted
    // name is dropped, but the command still runs.
    const std::vector<Row> rows = {
        {"request line without target", {"GET\r\n\r\n"}, Outcome::kClosed, ""},
        {"unknown HTTP version", {"GET /?td=qq&usr=1 HTTP/9.9\r\n\r\n"}, Outcome::kClosed, ""},
        {"space inside the target", {"GET /?td=qq&usr=a b HTTP/1.1\r\n\r\n"}, Outcome::kClosed, ""},
        {"TLS hello", {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}, Outcome::kClosed, "", true},
        {"bare LF line ends", {"GET /?td=qq&usr=1 HTTP/1.1\nHost: x\n\n"}, Outcome::kClosed, ""},
        {"NUL in a header", {std::string("GET /?td=qq&usr=1 HTTP/1.1\r\nX: a\0b\r\n\r\n", 38)}, Outcome::kClosed, ""},
        {"PUT", {"PUT /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, Outcome::kClosed, ""},
        {"header over 8 KiB", {"GET /?td=qq&usr=1 HTTP/1.1\r\nX: " + Big(9000, 'a') + "\r\n\r\n"}, Outcome::kClosed, ""},
        {"target over 8 KiB", {"GET /?td=qq&usr=" + Big(9000, '1') + " HTTP/1.1\r\n\r\n"}, Outcome::kClosed, ""},
        {"declared body over 1 MiB",
         {"POST /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", Big(1048577, 'b')}, Outcome::kClosed, ""},
        {"undeclared body over 1 MiB", {"POST /?td=qq&usr=1 HTTP/1.1\r\n\r\n", Big(1100000, 'b')}, Outcome::kClosed, "",
         true},
        {"chunked body over 1 MiB",
         {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", Big(0x100001, 'c'), "\r\n0\r\n\r\n"},
         Outcome::kClosed, ""},
        {"body that never ends", {"POST /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"},
         Outcome::kClosedAtTimeout, ""},
        {"connection that sends nothing", {}, Outcome::kClosedWhenIdle, ""},
        // Slow enough that the whole header would take longer than the limit.
        {"header a byte at a time", slow, Outcome::kClosedAtTimeout, "", false, timeout_ / 15},
        {"Content-Length and Transfer-Encoding",
         {"POST /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
         Outcome::kClosed, ""},
        {"two different Content-Lengths",
         {"POST /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, Outcome::kClosed, ""},
        {"negative Content-Length", {"POST /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: -1\r\n\r\nab"}, Outcome::kClosed, ""},
        {"Content-Length beyond 64 bits",
         {"POST /?td=qq&usr=1 HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nab"}, Outcome::kClosed, ""},
        {"transfer coding that is not chunked", {"POST /?td=qq&usr=1 HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nab"},
         Outcome::kClosedAtTimeout, ""},
        {"%00 is dropped", {"GET /?td=qq&usr=1%002 HTTP/1.1\r\n\r\n"}, Outcome::kReply, Empty("", "12")},
        {"bad escapes stay as sent", {"GET /?td=qq&usr=%G1%2x% HTTP/1.1\r\n\r\n"}, Outcome::kReply, Empty("", "%G1%2x%")},
        {"ill-formed UTF-8 empties the request", {"GET /?callback=cb&td=qq&usr=%C3%28 HTTP/1.1\r\n\r\n"},
         Outcome::kReply, Empty()},
        {"overlong UTF-8 empties the request", {"GET /?callback=cb&td=setusno&usr=%C0%AF HTTP/1.1\r\n\r\n"},
         Outcome::kReply, Empty()},
        {"surrogate in UTF-8 empties the request", {"GET /?callback=cb&td=qq&usr=%ED%A0%80 HTTP/1.1\r\n\r\n"},
         Outcome::kReply, Empty()},
        {"twenty thousand form parameters",
         {"POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(form.size()) + "\r\n\r\n" + form},
         Outcome::kReply, Empty("", "7")},
        {"two thousand query parameters", {"GET /?" + std::string(6000, '&') + "td=qq&usr=8 HTTP/1.1\r\n\r\n"},
         Outcome::kReply, Empty("", "8")},
        {"callback holding script", {"GET /?callback=alert(1)//&td=qq&usr=1 HTTP/1.1\r\n\r\n"}, Outcome::kReply,
         Empty("", "1")},
        {"callback closing the call", {"GET /?callback=cb%22%29%3Balert(1)%3B%2F%2F&td=x HTTP/1.1\r\n\r\n"},
         Outcome::kReply, Empty()},
        {"callback holding markup", {"GET /?callback=%3C%2Fscript%3E%3Cscript%3E&td=x HTTP/1.1\r\n\r\n"},
         Outcome::kReply, Empty()},
        {"callback of 129 characters", {"GET /?callback=" + longName + "c&td=x HTTP/1.1\r\n\r\n"}, Outcome::kReply,
         Empty()},
        {"callback of 128 characters", {"GET /?callback=" + longName + "&td=x HTTP/1.1\r\n\r\n"}, Outcome::kReply,
         Empty(longName)},
        {"dotted callback", {"GET /?callback=jQuery.cb_1.$x&td=x HTTP/1.1\r\n\r\n"}, Outcome::kReply,
         Empty("jQuery.cb_1.$x")},
        {"absolute-form target", {"GET http://evil.example/?td=qq&usr=5 HTTP/1.1\r\n\r\n"}, Outcome::kReply,
         Empty("", "5")},
        {"second pipelined request ignored",
         {"GET /?td=qq&usr=1 HTTP/1.1\r\n\r\nGET /?td=setusno&usr=EVIL HTTP/1.1\r\n\r\n"}, Outcome::kReply,
         Empty("", "1")},
        {"HTTP/1.0 without Host", {"GET /?td=qq&usr=3 HTTP/1.0\r\n\r\n"}, Outcome::kReply, Empty("", "3")},
        {"method in odd case", {"gEt /?td=qq&usr=4 HTTP/1.1\r\n\r\n"}, Outcome::kReply, Empty("", "4")},
    };
    // The rows that wait for the limit hold their connections open all at once while the other
    // rows are sent: those must be served meanwhile, each within the prompt bound.
    std::vector<std::pair<const Row*, std::future<Exchanged>>> held;
    for (const Row& row : rows) {
        if (row.outcome != Outcome::kClosedAtTimeout && row.outcome != Outcome::kClosedWhenIdle) continue;
        // The async policy is needed: a deferred task would start only at get(), after the other
        // rows, and the connections would not overlap. The reference to row stays valid because
        // rows is never changed, and because held, declared later, is destroyed first and its
        // futures wait for their threads even when an ASSERT leaves the test early.
        held.emplace_back(&row, std::async(std::launch::async, [this, &row] {
                              return Exchange("127.0.0.1", probe_->Port(), row.pieces, row.halfClose,
                                              timeout_ + kPrompt, row.pause);
                          }));
    }
    for (const Row& row : rows) {
        if (row.outcome == Outcome::kClosedAtTimeout || row.outcome == Outcome::kClosedWhenIdle) continue;
        SCOPED_TRACE(row.name);
        // Counted anew for each row. The held connections are open at this time and must log
        // nothing either, or the counts below would be off.
        const std::size_t logBefore = RoadLines().size();
        const Exchanged x = Exchange("127.0.0.1", probe_->Port(), row.pieces, row.halfClose, 8s, row.pause);
        ASSERT_TRUE(x.connected);
        EXPECT_TRUE(x.closedByServer) << "still open after " << x.took.count() << " ms";
        EXPECT_LT(x.took, kPrompt);
        const std::vector<std::string> log = RoadLines();
        if (row.outcome == Outcome::kReply) {
            EXPECT_EQ(x.Body(), row.body);
            // An answered request leaves exactly two lines, and the last one carries the reply
            // text after the 21-character prefix. ASSERT guards the call to back() below.
            ASSERT_EQ(log.size(), logBefore + 2);
            EXPECT_EQ(log.back().substr(21), row.body);
        } else {
            // A refused request gets no error page or status line, and leaves no trace among the
            // request lines.
            EXPECT_EQ(x.bytes, "");
            EXPECT_EQ(log.size(), logBefore);
        }
    }
    // Taken after the last prompt row, so from here on only the held connections could add lines.
    const std::size_t logBeforeHeld = RoadLines().size();
    for (auto& [row, pending] : held) {
        SCOPED_TRACE(row->name);
        // The time was measured inside the task, so waiting for the futures one by one does not
        // distort it.
        const Exchanged x = pending.get();
        ASSERT_TRUE(x.connected);
        EXPECT_TRUE(x.closedByServer) << "still open after " << x.took.count() << " ms";
        EXPECT_EQ(x.bytes, "");
        const auto limit = row->outcome == Outcome::kClosedWhenIdle ? idle_ : timeout_;
        // The slack of 100 ms allows for the two sides starting their clocks at different moments.
        // In the probe with the ordinary bound, a close must come between 1400 and 6500 ms.
        EXPECT_GE(x.took, limit - 100ms);
        EXPECT_LT(x.took, limit + kPrompt);
    }
    EXPECT_EQ(RoadLines().size(), logBeforeHeld) << "a request cut off by the limit was logged";
    EXPECT_TRUE(probe_->Running());
    // Two of the rows carry setusno, one with ill-formed text and one as a second pipelined
    // request. An unchanged file shows that neither was carried out.
    EXPECT_EQ(ReadFile(probe_->SettingsFile()), settings_);
}

// Every command with values holding line breaks, quotes and markup in each of its parameters:
// the reply is still one line of script, and only setusno ever changes the settings file, by its
// USERNO line alone, never with a line break.
TEST_P(BadInput, LineBreaksAndQuotesInEveryCommandsValues) {
    struct Command {
        const char* td;
        // Every name listed gets the value under test in the same request. A command with an empty
        // list is sent without values and must simply answer as usual.
        std::vector<const char*> params;
    };
    const std::vector<Command> commands = {
        {"cyicr", {}},
        {"cyicw", {"ef1", "ef2", "ef31", "ef32", "ef41", "ef42", "ef5", "certPwd", "limitPwd", "extPwd", "key1",
                   "key2", "key3", "key4"}},
        {"sqbicr", {}},
        {"sqbicw", {"cardinfo"}},
        {"print", {"Title", "JFXM", "TelNo", "PayMoney", "TelName", "RestMoney", "BillMemo", "Adress", "typ"}},
        {"fcy", {}},
        {"fsqb", {}},
        {"qq", {"usr"}},
        {"setusno", {"usr"}},
        {"nosuch", {"usr"}},
    };
    struct Value {
        const char* name;
        const char* encoded;
        // A lone CR or LF is an error for setusno, while a CR LF pair ends the value there, so
        // "a%0D%0Ab" is accepted and stores "a". Other commands answer in all of these cases.
        bool refusedBySetusno;
        std::string stored;  // what setusno stores when it accepts
    };
    const std::vector<Value> values = {
        {"lone LF", "a%0Ab", true, ""},
        {"lone CR", "a%0Db", true, ""},
        {"CR LF ends the value", "a%0D%0Ab", false, "a"},
        {"quotes, backslash, markup, separators", "%22%27%5C%3C%2Fscript%3E%E2%80%A8%E2%80%A9", false,
         "\"'\\</script>\xE2\x80\xA8\xE2\x80\xA9"},
        {"NUL dropped", "a%00b", false, "ab"},
    };
    for (const Command& c : commands) {
        for (const Value& v : values) {
            SCOPED_TRACE(std::string(c.td) + ": " + v.name);
            std::string target = "/?callback=cb&td=" + std::string(c.td);
            // The value is already percent-encoded and goes in unchanged. For qq with a lone LF
            // the target becomes /?callback=cb&td=qq&usr=a%0Ab.
            for (const char* p : c.params) target += "&" + std::string(p) + "=" + v.encoded;
            // Read again for each request, because an accepted setusno changes the file for
            // everything that follows.
            const std::string before = ReadFile(probe_->SettingsFile());
            const Exchanged x = Get(probe_->Port(), target);
            EXPECT_TRUE(x.closedByServer);
            EXPECT_LT(x.took, kPrompt);
            const std::string after = ReadFile(probe_->SettingsFile());
            const bool isSetusno = std::string(c.td) == "setusno";
            if (isSetusno && v.refusedBySetusno) {
                // Skips the checks below, which need a reply to parse.
                EXPECT_EQ(x.bytes, "") << "a refused write is an error: no reply";
                EXPECT_EQ(after, before);
                continue;
            }
            const auto reply = ParseReplyScript(x.Body());
            ASSERT_TRUE(reply.has_value()) << x.Body();
            EXPECT_EQ(reply->callback, "cb");
            if (isSetusno) {
                // Starts from the settings at startup, not from the file before this request, as
                // that may already hold the value of an earlier round and no longer contain
                // USERNO=U7.
                std::string expected = settings_;
                // Replaces the nine characters of USERNO=U7, for example by USERNO=ab. The USERNO
                // in the other section must keep its value, and so must every other byte of the
                // file.
                expected.replace(expected.find("USERNO=U7"), 9, "USERNO=" + v.stored);
                EXPECT_EQ(after, expected);
            } else {
                EXPECT_EQ(after, before);
            }
        }
    }
    EXPECT_TRUE(probe_->Running());
}

// Runs both tests once for each program that was built. The generated name becomes part of the
// test name, so ProgramName must give distinct names of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Programs, BadInput, ::testing::ValuesIn(BuiltPrograms()),
                         [](const ::testing::TestParamInfo<Program>& p) { return ProgramName(p.param); });

}  // namespace
}  // namespace varnelle::testing
