/*
 * Checks how a request to the local endpoint is judged, answered and logged. The first tests take
 * the parts alone: settings become a policy, policy and request give a verdict, a preflight gets
 * its headers, and a limiter thins repeated log lines. The fixture tests then join them in a
 * handler wrapped by a gate, where the verdict decides whether the inner handler runs. Those tests
 * replace the program's folder and clock, which are global, so both are put back after each test.
 */
#include "endpoint/CallerGate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/Clock.h"
#include "support/ExeDir.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request whose views point into the case's own strings.
struct Req {
    // The request made by View() refers to these strings, so the Req must outlive it, and fields
    // have to be added before View() is called, since growth of the vector may move them.
    std::string method, target;
    Fields fields;
    HttpRequest View() const {
        HttpRequest r{method, target, "", "", {}};
        for (const auto& [k, v] : fields) r.fields.emplace_back(k, v);
        return r;
    }
};

// 32 lower-case hex digits. The cases derive near misses from it: one digit short, one too many,
// and the same digits in upper case.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// The policy most cases share. The blanks around the list's comma and the path and query of the
// start address are there on purpose, as they must not reach the origins. Port 5833 is the one the
// Host fields have to name.
TCallerPolicy Policy(bool open) {
    return CallerPolicyFromSettings(open ? "1" : "", " https://extra.example/ , http://b.example:8080",
                                    "http://app.example/pay/index.html?x=1", kToken, 5833);
}

// Each request is judged twice, under a closed and an open policy. Opening lifts the need for a
// token but not the Host check: a local Host without a token goes from Refuse to Serve, while a
// foreign Host stays refused even with the right token.
TEST(CallerGateTest, JudgesEveryCallerByHostTokenAndOrigin) {
    using V = TCallerVerdict;
    const std::string mark(kCallerHeader);
    const std::string pre = "Access-Control-Request-Method";
    struct Case {
        Req request;
        V closed, open;
    };
    const Case cases[] = {
        {{"GET", "/?td=cyicr", {{"Host", "127.0.0.1:5833"}, {mark, kToken}}}, V::Serve, V::Serve},
        {{"post", "/", {{"host", "LOCALHOST:5833"}, {mark, kToken}}}, V::Serve, V::Serve},
        {{"GET", "/", {{"Host", "[::1]:5833"}, {mark, kToken}}}, V::Serve, V::Serve},
        {{"GET", "/?td=cyicr", {{"Host", "127.0.0.1:5833"}}}, V::Refuse, V::Serve},
        {{"GET", "/", {{"Host", "127.0.0.1:5833"}, {mark, ""}}}, V::Refuse, V::Serve},
        {{"GET", "/", {{"Host", "127.0.0.1:5833"}, {mark, kToken.substr(1)}}}, V::Refuse, V::Serve},
        {{"GET", "/", {{"Host", "127.0.0.1:5833"}, {mark, kToken + "0"}}}, V::Refuse, V::Serve},
        {{"GET", "/", {{"Host", "127.0.0.1:5833"}, {mark, "0123456789ABCDEF0123456789ABCDEF"}}},
         V::Refuse,
         V::Serve},
        // DNS rebinding, another port, a look-alike: refused however it is opened.
        {{"GET", "/", {{"Host", "evil.test:5833"}, {mark, kToken}}}, V::Refuse, V::Refuse},
        {{"GET", "/", {{"Host", "127.0.0.1:5834"}, {mark, kToken}}}, V::Refuse, V::Refuse},
        {{"GET", "/", {{"Host", "127.0.0.1:"}, {mark, kToken}}}, V::Refuse, V::Refuse},
        {{"GET", "/", {{"Host", "127.0.0.1:5833.evil.test"}}}, V::Refuse, V::Refuse},
        {{"GET", "/", {{"Host", "127.0.0.2:5833"}}}, V::Refuse, V::Refuse},
        // Only a program on this machine leaves out the Host, or its port: the token still counts.
        {{"GET", "/", {{"Host", "127.0.0.1"}, {mark, kToken}}}, V::Serve, V::Serve},
        {{"GET", "/", {{mark, kToken}}}, V::Serve, V::Serve},
        {{"GET", "/", {}}, V::Refuse, V::Serve},
        // Preflights: answered for the allowed origins only; a plain OPTIONS gets nothing.
        {{"OPTIONS", "/", {{"Host", "127.0.0.1:5833"}, {"Origin", "http://app.example"}, {pre, "GET"}}},
         V::Preflight,
         V::Preflight},
        {{"OPTIONS", "/", {{"Host", "localhost:5833"}, {"Origin", "HTTPS://EXTRA.example"}, {pre, "GET"}}},
         V::Preflight,
         V::Preflight},
        {{"options", "/", {{"Host", "127.0.0.1:5833"}, {"Origin", "http://b.example:8080"}, {pre, "POST"}}},
         V::Preflight,
         V::Preflight},
        {{"OPTIONS", "/", {{"Host", "127.0.0.1:5833"}, {"Origin", "http://evil.test"}, {pre, "GET"}}},
         V::Refuse,
         V::Refuse},
        {{"OPTIONS", "/", {{"Host", "127.0.0.1:5833"}, {"Origin", "http://app.example:81"}, {pre, "GET"}}},
         V::Refuse,
         V::Refuse},
        {{"OPTIONS", "/", {{"Host", "127.0.0.1:5833"}, {"Origin", "file://"}, {pre, "GET"}}},
         V::Refuse,
         V::Refuse},
        {{"OPTIONS", "/", {{"Host", "evil.test:5833"}, {"Origin", "http://app.example"}, {pre, "GET"}}},
         V::Refuse,
         V::Refuse},
        {{"OPTIONS", "/", {{"Host", "127.0.0.1:5833"}, {"Origin", "http://app.example"}}}, V::Drop, V::Drop},
    };
    for (const Case& c : cases) {
        const HttpRequest r = c.request.View();
        // The field count in the message helps to tell apart rows with the same method.
        EXPECT_EQ(JudgeCaller(r, Policy(false)), c.closed)
            << c.request.method << " " << c.request.fields.size();
        EXPECT_EQ(JudgeCaller(r, Policy(true)), c.open) << c.request.method << " " << c.request.fields.size();
    }
}

TEST(CallerGateTest, PolicyFromTheSettings) {
    const std::pair<std::string, std::string> origins[] = {
        {"http://App.Example/a/b?c#d", "http://app.example"},
        {"https://h:443/x", "https://h"},
        {"http://h:80", "http://h"},
        {"http://user:pw@h:8080/", "http://h:8080"},
        {"file:///C:/demo/index.html", "file://"},
        {"about:blank", ""},
        {"", ""},
    };
    for (const auto& [address, origin] : origins) EXPECT_EQ(OriginOf(address), origin) << address;

    const TCallerPolicy p = Policy(false);
    // The start page's origin comes first, then the listed ones in their order, trimmed.
    EXPECT_EQ(p.origins, (std::vector<std::string>{"http://app.example", "https://extra.example",
                                                   "http://b.example:8080"}));
    EXPECT_EQ(p.startOrigin, "http://app.example");
    EXPECT_FALSE(p.open);
    // Nothing but 1, with blanks around it allowed, opens the policy; 11 shows that the whole
    // value is compared and not its start.
    for (const char* value : {"", "0", "true", "yes", "11"})
        EXPECT_FALSE(CallerPolicyFromSettings(value, "", "", kToken, 1).open) << value;
    EXPECT_TRUE(CallerPolicyFromSettings(" 1 ", "", "", kToken, 1).open);
    // A page from disk is allowed as the start page only, never through the list.
    const TCallerPolicy disk =
        CallerPolicyFromSettings("", "file:///other.html,,  ", "file:///d/index.html", kToken, 1);
    // The single entry comes from the start page. The empty and blank items between the list's
    // commas add none.
    EXPECT_EQ(disk.origins, std::vector<std::string>{"file://"});
}

// The extra leave needs both conditions: the preflight asks for it and its origin is the start
// page's. A listed origin that asks still gets the ordinary preflight answer, just without that
// header.
TEST(CallerGateTest, PreflightAnswerGivesPrivateNetworkLeaveToTheStartOriginOnly) {
    const std::string pre = "Access-Control-Request-Method";
    const std::string pna = "Access-Control-Request-Private-Network";
    struct Case {
        std::string origin;
        bool asks, granted;
    };
    const Case cases[] = {
        {"http://app.example", true, true},
        {"http://app.example", false, false},
        {"https://extra.example", true, false},
    };
    for (const Case& c : cases) {
        Req req{"OPTIONS", "/", {{"Host", "127.0.0.1:5833"}, {"Origin", c.origin}, {pre, "GET"}}};
        if (c.asks) req.fields.emplace_back(pna, "true");
        HttpReply reply;
        FillPreflightReply(req.View(), Policy(false), reply);
        EXPECT_EQ(reply.status, 204);
        EXPECT_EQ(reply.body, "");
        // A header missing from the reply leaves its string empty, which is what the rows without
        // leave expect.
        std::string allowOrigin, allowHeaders, privateNetwork;
        for (const auto& [k, v] : reply.headers) {
            if (k == "Access-Control-Allow-Origin") allowOrigin = v;
            if (k == "Access-Control-Allow-Headers") allowHeaders = v;
            if (k == "Access-Control-Allow-Private-Network") privateNetwork = v;
        }
        EXPECT_EQ(allowOrigin, c.origin);
        EXPECT_NE(allowHeaders.find(std::string(kCallerHeader)), std::string::npos);
        EXPECT_EQ(privateNetwork, c.granted ? "true" : "") << c.origin << " " << c.asks;
    }
}

// Admit gives no value when a line is to be held back, otherwise the number held back since the
// last one let through. Here the lines at 1 and 999 ms are held, so the one at 1000 ms reports 2.
// That starts a new second, which holds the line at 1500 ms, and the one at 5000 ms reports 1.
TEST(CallerGateTest, LineLimiterWritesOneLineASecondAndCountsTheRest) {
    TLineLimiter limiter;
    // Times are passed in, so the test needs no sleeping.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    using std::chrono::milliseconds;
    EXPECT_EQ(limiter.Admit(t0), std::optional<std::uint64_t>(0));
    EXPECT_EQ(limiter.Admit(t0 + milliseconds(1)), std::nullopt);
    EXPECT_EQ(limiter.Admit(t0 + milliseconds(999)), std::nullopt);
    EXPECT_EQ(limiter.Admit(t0 + milliseconds(1000)), std::optional<std::uint64_t>(2));
    EXPECT_EQ(limiter.Admit(t0 + milliseconds(1500)), std::nullopt);
    EXPECT_EQ(limiter.Admit(t0 + milliseconds(5000)), std::optional<std::uint64_t>(1));
}

// Sends the log to a temporary folder and stops the clock, so that the log's file name and time
// stamps are known beforehand.
class CallerGateLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetExecutableDirectoryForTesting(dir.dir());
        SetClockForTesting([] { return LocalDateTime{2024, 3, 5, 8, 9, 10}; });
    }
    // Both settings outlast the fixture object, so without this later tests would keep the fixed
    // time and a folder that belonged to this test.
    void TearDown() override {
        SetClockForTesting({});
        SetExecutableDirectoryForTesting("");
    }
    // Empty when nothing has been logged. The file name follows from the date set in SetUp.
    std::string Log() {
        const auto file = dir.path() / "Log" / "20240305.log";
        return std::filesystem::exists(file) ? testing::ReadFile(file) : std::string();
    }
    testing::TempDir dir;
};

TEST_F(CallerGateLogTest, RefusedCallerGets403AndOneMaskedLineAndNoCommandRuns) {
    auto gate = std::make_shared<TCallerGate>(Policy(false));
    int ran = 0;
    // The inner handler counts its runs, which shows whether the gate let a request through.
    const RequestHandler handler = GuardHandler(gate, [&](const HttpRequest&, HttpReply& reply) {
        ++ran;
        reply.body = "cb({});";
        return true;
    });
    // The token is right, so the foreign Host alone causes the refusal. The escapes test the
    // masking: %26 and %3D hide an & and an = inside values, so certPwd is really ab&cd, and x
    // holds a second pair named key1.
    const Req attacker{"GET",
                       "/?callback=steal&td=cyicw&certPwd=ab%26cd&x=1%26key1%3Dsecret",
                       {{"Host", "evil.test:5833"},
                        {"Origin", "http://evil.test"},
                        {"Referer", "http://evil.test/page\r\nforged"},
                        {std::string(kCallerHeader), kToken}}};
    for (int i = 0; i < 5; ++i) {
        HttpReply reply;
        // Filled beforehand to show that a refusal empties the body.
        reply.body = "left over";
        ASSERT_TRUE(handler(attacker.View(), reply));
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, "");
    }
    // A plain OPTIONS, even from the page itself, gets no reply, and nothing runs either.
    HttpReply none;
    const Req options{
        "OPTIONS", "/?td=qq", {{"Host", "127.0.0.1:5833"}, {std::string(kCallerHeader), kToken}}};
    // False tells the caller to send no reply at all, unlike a refusal, which returns true with
    // status 403.
    EXPECT_FALSE(handler(options.View(), none));
    EXPECT_EQ(ran, 0);
    const std::string log = Log();
    // Five refusals leave one line. The target is logged decoded, with the whole of certPwd
    // masked, including the part after its &, and key1 masked as a pair of its own. The line break
    // in the Referer is written as visible escapes, so a header cannot start a second log line.
    EXPECT_EQ(log,
              "2024-03-05 08:09:10: HTTP 403 GET /?callback=steal&td=cyicw&certPwd=***&x=1&key1=*** "
              "Host: evil.test:5833 Origin: http://evil.test Referer: http://evil.test/page\\r\\nforged\r\n");
    // cd is the tail of the password, which would show if masking stopped at the decoded &.
    for (const char* secret : {"cd", "secret", kToken.c_str()})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;

    // The page's own call passes, and a reply to an allowed origin may be read by it.
    HttpReply reply;
    const Req own{
        "GET",
        "/?td=qq",
        {{"Host", "127.0.0.1:5833"}, {"Origin", "http://app.example"}, {std::string(kCallerHeader), kToken}}};
    ASSERT_TRUE(handler(own.View(), reply));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "cb({});");
    ASSERT_FALSE(reply.headers.empty());
    EXPECT_EQ(reply.headers.front(),
              (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "http://app.example"}));
}

// The handler is built before the port is known and shares the gate with the test, so SetPort
// takes effect on it without a new handler. The same request is refused while the policy's port is
// 0 and served once it is 40123.
TEST_F(CallerGateLogTest, PortLearnedAfterBindingIsTheOneAccepted) {
    TCallerPolicy policy = Policy(false);
    policy.port = 0;
    auto gate = std::make_shared<TCallerGate>(policy);
    const RequestHandler handler = GuardHandler(gate, [](const HttpRequest&, HttpReply&) { return true; });
    const Req req{"GET", "/", {{"Host", "127.0.0.1:40123"}, {std::string(kCallerHeader), kToken}}};
    HttpReply before, after;
    ASSERT_TRUE(handler(req.View(), before));
    gate->SetPort(40123);
    ASSERT_TRUE(handler(req.View(), after));
    EXPECT_EQ(before.status, 403);
    EXPECT_EQ(after.status, 200);
}

}  // namespace
}  // namespace varnelle
