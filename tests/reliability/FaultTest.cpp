// Faults around the running endpoint: the process killed while it writes the settings file, a log
// that cannot be written, card drivers that hang or return garbage, and stops while requests are
// still in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability/Probe.h"
#include "reliability/ReplyScript.h"

namespace varnelle::testing {
namespace {


// Requests from several threads until stop is set; every reply body is collected.
class Storm {
public:
    Storm(int port, int threads, std::function<std::string(int, int)> target) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([=, this] {
                for (int i = 0; !stop_; ++i) {
                    const Exchanged x = Get(port, target(t, i));
                    if (!x.connected) continue;
                    sent_.fetch_add(1);
                    if (!x.Body().empty()) answered_.fetch_add(1);
                }
            });
        }
    }
    ~Storm() { Join(); }
    void Join() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    long Sent() const { return sent_; }
    long Answered() const { return answered_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0}, answered_{0};
    std::vector<std::thread> threads_;
};

// The settings file of a payment point: comments, other sections, GBK text, CR LF.
const std::string kSettings =
    "; Varnelle client\r\n[GlbSet]\r\nCLIURL=http://pay.example/app\r\nUSERNO=OLD0\r\n"
    "SYSNAME=\xd6\xd0\xce\xc4\xca\xd5\xb7\xd1\r\nHTTPPORT=@PORT@\r\nHTTPOPEN=1\r\n\r\n[Printer]\r\nName = \"PDF\"\r\n";

TEST(Faults, KilledDuringASetusnoStormTheSettingsFileIsWhole) {
    std::mt19937 random(20261218);
    std::set<std::string> sent = {"OLD0"};
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 4000; ++i) sent.insert("U" + std::to_string(t) + "x" + std::to_string(i));
    int kills = 0, changed = 0, leftovers = 0;
    long writes = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProbeOptions o;
        o.settings = kSettings;
        Probe probe(o);
        ASSERT_TRUE(probe.Start());
        const std::string before = ReadFile(probe.SettingsFile());
        {
            Storm storm(probe.Port(), 8, [](int t, int i) {
                return "/?td=setusno&usr=U" + std::to_string(t) + "x" + std::to_string(i % 4000);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
            probe.Kill();
            ++kills;
            storm.Join();
            writes += storm.Answered();
        }
        const std::string after = ReadFile(probe.SettingsFile());
        // Whole: the same bytes as before but for the value of the one USERNO line.
        const std::size_t at = before.find("USERNO=") + 7;
        const std::size_t tail = before.size() - before.find("\r\n", at);
        ASSERT_GE(after.size(), at + tail);
        EXPECT_EQ(after.substr(0, at), before.substr(0, at));
        EXPECT_EQ(after.substr(after.size() - tail), before.substr(before.size() - tail));
        const std::string value = after.substr(at, after.size() - at - tail);
        EXPECT_EQ(sent.count(value), 1u) << "USERNO is neither the old nor a sent value: " << value;
        changed += value != "OLD0";
        // A kill between writing and renaming leaves the one temporary file, which the next write
        // replaces; never more than one.
        int left = 0;
        for (const auto& e : fs::directory_iterator(probe.Dir())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("cliconfig.ini.", 0) != 0) continue;
            ++left;
            EXPECT_EQ(name, "cliconfig.ini.tmp");
        }
        EXPECT_LE(left, 1);
        leftovers += left;
    }
    EXPECT_EQ(kills, 100);
    EXPECT_GT(changed, 50) << "the kills came before any write";
    std::printf("kills %d, rounds with a new USERNO %d, setusno answered before the kill %ld, rounds that "
                "left the temporary file (replaced by the next write) %d\n",
                kills, changed, writes, leftovers);
}

struct LogFault {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> directories;
    rlim_t fileSizeLimit;
};

// The log cannot be written: a file named Log, today's log file a folder, the file size limit of
// the process reached. The endpoint answers every request all the same, and the settings file
// still takes its writes.
TEST(Faults, AnUnwritableLogNeverStopsTheAnswers) {
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));
    const std::vector<LogFault> faults = {
        {"a file named Log", {{"Log", "not a folder"}}, {}, RLIM_INFINITY},
        {"today's log file is a folder", {}, {"Log", std::string("Log/") + today + ".log"}, RLIM_INFINITY},
        {"file size limit reached", {}, {}, 4096},
    };
    for (const LogFault& f : faults) {
        SCOPED_TRACE(f.name);
        ProbeOptions o;
        o.files = f.files;
        o.fileSizeLimit = f.fileSizeLimit;
        o.env = {"VARNELLE_LINK_OPENER=/bin/true"};
        Probe probe(o);
        for (const auto& d : f.directories) fs::create_directories(probe.Dir() / d);
        ASSERT_TRUE(probe.Start());
        for (int i = 0; i < 200; ++i) {
            const std::string usr = std::to_string(1000 + i);
            ASSERT_EQ(Get(probe.Port(), "/?callback=cb&td=qq&usr=" + usr).Body(),
                      R"(cb({"code":0,"msg":"","otherinfo":")" + usr + R"(","cardmes":""});)")
                << "request " << i;
        }
        const auto read = ParseReplyScript(Get(probe.Port(), "/?callback=cb&td=cyicr").Body());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->code, 0);
        EXPECT_EQ(Get(probe.Port(), "/?callback=cb&td=setusno&usr=N1").Body(),
                  R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)");
        EXPECT_NE(ReadFile(probe.SettingsFile()).find("USERNO=N1"), std::string::npos);
        if (f.fileSizeLimit != RLIM_INFINITY) {
            std::uintmax_t size = 0;
            for (const auto& e : fs::directory_iterator(probe.Dir() / "Log")) size += fs::file_size(e.path());
            EXPECT_GT(size, 0u);
            EXPECT_LE(size, f.fileSizeLimit);
        }
        EXPECT_TRUE(probe.Running());
    }
}

// Reader A's open call hangs. Everything else is served meanwhile, reader B included; the close
// is held no longer than its bounds (endpoint 5 s, readers 3 s), and the hung call returning after
// the close harms nothing.
TEST(Faults, AHangingDriverHoldsOnlyItsOwnReader) {
    ProbeOptions o;
    o.readerA = VARNELLE_HOSTILE_DRIVER;
    o.env = {"VARNELLE_TEST_DRIVER=hang:11000", "VARNELLE_LINK_OPENER=/bin/true"};
    o.args = {"--linger-ms", "4000"};
    Probe probe(o);
    ASSERT_TRUE(probe.Start());
    std::thread hung([&] { Get(probe.Port(), "/?callback=cb&td=cyicr"); });
    std::thread queued([&] {
        std::this_thread::sleep_for(200ms);
        Get(probe.Port(), "/?callback=cb&td=cyicw&ef1=1");
    });
    std::this_thread::sleep_for(500ms);
    struct Row {
        const char* target;
        const char* body;
    };
    const Row rows[] = {
        {"/?callback=cb&td=nosuch", R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)"},
        {"/?callback=cb&td=qq&usr=5", R"(cb({"code":0,"msg":"","otherinfo":"5","cardmes":""});)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const Exchanged x = Get(probe.Port(), row.target);
        EXPECT_EQ(x.Body(), row.body);
        EXPECT_LT(x.took, 1s);
    }
    for (const char* target : {"/?callback=cb&td=sqbicr", "/?callback=cb&td=sqbicw&cardinfo=x"}) {
        SCOPED_TRACE(target);
        const Exchanged x = Get(probe.Port(), target);
        const auto reply = ParseReplyScript(x.Body());
        ASSERT_TRUE(reply.has_value()) << x.Body();
        EXPECT_EQ(reply->code, 0);
        EXPECT_LT(x.took, 1s);
    }
    const Probe::Stopped s = probe.Stop(30s);
    hung.join();
    queued.join();
    EXPECT_TRUE(s.said);
    EXPECT_LE(s.closeMs, 5000 + 3000 + 1000) << "the close waited past its bounds";
    ASSERT_NE(s.status, -1) << "did not end";
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << "status " << s.status;
    std::printf("close with a hung driver took %ld ms\n", s.closeMs);
}

// Texts no driver should return still make one line of script with the texts inside.
TEST(Faults, GarbageTextsFromTheDriversStillMakeOneLineOfScript) {
    ProbeOptions o;
    o.readerA = VARNELLE_HOSTILE_DRIVER;
    o.readerB = VARNELLE_HOSTILE_DRIVER;
    o.env = {"VARNELLE_TEST_DRIVER=garbage"};
    Probe probe(o);
    ASSERT_TRUE(probe.Start());
    for (const char* td : {"cyicr", "sqbicr", "cyicr", "sqbicw", "fsqb", "cyicw", "fcy", "cyicr"}) {
        SCOPED_TRACE(td);
        const Exchanged x = Get(probe.Port(), std::string("/?callback=cb&td=") + td);
        const auto reply = ParseReplyScript(x.Body());
        ASSERT_TRUE(reply.has_value()) << x.Body().substr(0, 300);
        EXPECT_EQ(reply->callback, "cb");
        EXPECT_EQ(reply->code, 0);
        if (std::string(td) == "cyicr") {
            EXPECT_NE(reply->msg.find("say \"hi\" \\ back\\slash"), std::string::npos);
            EXPECT_NE(reply->msg.find("line1\r\nline2\nline3\r"), std::string::npos);
            EXPECT_NE(reply->msg.find("</script><script>"), std::string::npos);
            EXPECT_GT(reply->msg.size(), 300000u);
        }
    }
    // The log holds every line whole: the replies' line breaks are escaped there too.
    for (const std::string& line : probe.LogLines())
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 200);
    EXPECT_TRUE(probe.Running());
}

// Stopped while every kind of request is in flight, many times: it always closes, exits cleanly
// and leaves no thread behind.
TEST(Faults, StopWhileRequestsAreInFlight) {
    std::mt19937 random(7);
    const char* targets[] = {"/?td=cyicr", "/?td=sqbicr", "/?td=cyicw&ef1=9", "/?td=sqbicw&cardinfo=1",
                             "/?td=setusno&usr=S", "/?td=nosuch", "/?td=print&Title=T", "/?td=fcy"};
    long inFlight = 0;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProbeOptions o;
        o.files = {{"cards-sim-a.ini", "delay_ms=3\n"}};
        o.env = {"VARNELLE_LINK_OPENER=/bin/true"};
        Probe probe(o);
        ASSERT_TRUE(probe.Start());
        Storm storm(probe.Port(), 24, [&](int t, int i) { return std::string(targets[(t + i) % 8]); });
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        const Probe::Stopped s = probe.Stop(20s);
        storm.Join();
        inFlight += storm.Sent() - storm.Answered();
        ASSERT_TRUE(s.said);
        EXPECT_LE(s.closeMs, 5000);
        EXPECT_EQ(s.threads, probe.BaseThreads()) << "threads left behind";
        ASSERT_NE(s.status, -1);
        EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << "status " << s.status;
    }
    std::printf("25 stops, %ld requests cut short by them\n", inFlight);
}

}  // namespace
}  // namespace varnelle::testing
