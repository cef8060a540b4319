// What the endpoint shows to the rest of the machine and of the network: it listens on the
// loopback address alone, its log never holds a card secret, and its reply is never a page.
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <regex>
#include <string>
#include <vector>

#include "reliability/Probe.h"

namespace varnelle::testing {
namespace {

// This machine's IPv4 addresses other than the loopback network.
std::vector<std::string> OtherLocalAddresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        found.emplace_back(text);
    }
    ::freeifaddrs(list);
    return found;
}

// In the probe and in the whole client; the client's bound address is read from the kernel.
class Security : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        ProbeOptions o;
        o.program = GetParam();
        o.settings = "[GlbSet]\r\nCLIURL=\r\nUSERNO=U1\r\nHTTPPORT=@PORT@\r\nHTTPOPEN=1\r\n";
        o.env = {"VARNELLE_LINK_OPENER=/bin/true"};
        probe_ = std::make_unique<Probe>(o);
        ASSERT_TRUE(probe_->Start()) << ReadFile(probe_->OutputFile());
    }
    void TearDown() override {
        if (!probe_ || !probe_->Running()) return;
        const Probe::Stopped s = probe_->Stop(30s);
        EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << "status " << s.status << "\n"
                                                                       << ReadFile(probe_->OutputFile());
    }
    std::unique_ptr<Probe> probe_;
};

TEST_P(Security, ListensOnTheLoopbackAddressOnly) {
    EXPECT_EQ(probe_->Address(), "127.0.0.1");
    EXPECT_TRUE(Get(probe_->Port(), "/?td=nosuch").closedByServer);
    // Another loopback address is another address too.
    EXPECT_FALSE(Exchange("127.0.0.2", probe_->Port(), {"GET /?td=qq HTTP/1.1\r\n\r\n"}).connected);
    const std::vector<std::string> others = OtherLocalAddresses();
    if (others.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides the loopback network";
    for (const std::string& address : others) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(Exchange(address, probe_->Port(), {"GET /?td=qq&usr=1 HTTP/1.1\r\n\r\n"}).connected)
            << "the endpoint answered on " << address;
    }
}

// localhost is held on both loopback addresses, so no other program can answer it in the
// client's place; no reply is kept in a browser's cache.
TEST_P(Security, LocalhostIsHeldOnBothAddressesAndNoReplyIsCached) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const Exchanged x =
            Exchange(address, probe_->Port(), {"GET /?callback=cb&td=nosuch HTTP/1.1\r\n\r\n"});
        ASSERT_TRUE(x.connected);
        EXPECT_EQ(x.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << x.bytes;
        EXPECT_EQ(x.Header("Cache-Control"), "no-store");
    }
}

TEST_P(Security, TheLogOfACardWriteHidesEverySecret) {
    const char* secrets[] = {"certPwd", "limitPwd", "extPwd", "key1", "key2", "key3", "key4"};
    // However a secret is encoded, no byte of it shows, and no value adds a line.
    const char* encodings[] = {"", "ab%26", "ab%0A", "ab%0D%0A", "ab%0D", "%00", "ab%26x%3D"};
    Get(probe_->Port(), "/?td=cyicr");
    for (const char* encoding : encodings) {
        std::string target = "/?callback=cb&td=cyicw&ef1=6217000010001234&ef2=a%0Ab%0Dc%00d";
        for (const char* s : secrets) target += std::string("&") + s + "=" + encoding + "S3cr3t" + s;
        ASSERT_NE(Get(probe_->Port(), target).Body(), "") << encoding;
    }
    std::vector<std::string> requests;
    const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: [^\r\n]*)");
    for (const std::string& line : probe_->LogLines()) {
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        if (line.find("td=cyicw") != std::string::npos) requests.push_back(line);
    }
    ASSERT_EQ(requests.size(), std::size(encodings)) << "request lines are missing";
    for (const std::string& request : requests) {
        EXPECT_NE(request.find("ef1=6217000010001234&ef2=a\\nb\\rcd&"), std::string::npos) << request;
        for (const char* s : secrets)
            EXPECT_NE(request.find(std::string(s) + "=***&"), std::string::npos) << s;
    }
}

TEST_P(Security, TheReplyIsScriptNeverAPage) {
    for (const char* target : {"/?callback=cb&td=nosuch", "/index.html?td=qq&usr=%3Chtml%3E", "/"}) {
        SCOPED_TRACE(target);
        const Exchanged x = Get(probe_->Port(), target);
        EXPECT_EQ(x.Header("Content-Type"), "application/javascript; charset=utf-8");
        EXPECT_EQ(x.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(x.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Security, ::testing::ValuesIn(BuiltPrograms()),
                         [](const ::testing::TestParamInfo<Program>& p) { return ProgramName(p.param); });

}  // namespace
}  // namespace varnelle::testing
