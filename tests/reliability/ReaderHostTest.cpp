// Vendor drivers run in a reader host: a driver that crashes, aborts, exits or hangs inside any kind
// of call costs that call (code -1 and a log line), never the client; the other reader and the
// endpoint keep serving, and the next command gets a fresh host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "reliability/Probe.h"
#include "reliability/ReplyScript.h"

namespace varnelle::testing {
namespace {

long long Code(int port, const std::string& target) {
    const Exchanged x = Get(port, "/?callback=cb&td=" + target);
    const auto reply = ParseReplyScript(x.Body());
    return reply ? reply->code : 999;
}

bool LogHas(const Probe& probe, const std::string& line) {
    const std::vector<std::string> lines = probe.LogLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(line) != std::string::npos; });
}

// The processes whose program file lies in dir.
int ProcessesOf(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::error_code ignored;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ignored);
        n += !ignored && exe.parent_path() == dir;
    }
    return n;
}

// A sanitizer build of the host would catch the driver's SIGSEGV or abort and exit with its own
// code; these tests want the signal itself, as a release build reports it.
void LeaveFaultSignalsToTheSystem() {
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* old = std::getenv(name);
        std::string value = old != nullptr ? old : "";
        if (value.find("handle_segv=0") != std::string::npos) continue;
        value += std::string(value.empty() ? "" : ":") + "handle_segv=0:handle_abort=0";
        ::setenv(name, value.c_str(), 1);
    }
}

struct FaultRow {
    const char* mode;    // VARNELLE_TEST_DRIVER for the hostile driver
    char reader;         // which reader gets the hostile driver (the other one the simulator)
    const char* before;  // a command that must succeed first (a write needs a read), or ""
    const char* command;
    const char* line;  // the log line of the failed call
};

TEST(ReaderHost, ADriverFaultCostsOneCallAndTheNextCommandGetsAFreshHost) {
    LeaveFaultSignalsToTheSystem();
    const FaultRow rows[] = {
        {"segv:a_open_reader", 'a', "", "cyicr",
         "  - reader A: the reader host ended (signal 11) during OpenReader"},
        {"abort:a_read_file_text2", 'a', "", "cyicr",
         "  - reader A: the reader host ended (signal 6) during ReadFileText2"},
        {"exit:a_read_param_text3", 'a', "", "cyicr",
         "  - reader A: the reader host ended (exit code 3) during ReadParamText3"},
        {"segv:a_write_card", 'a', "cyicr", "cyicw&ef1=1",
         "  - reader A: the reader host ended (signal 11) during WriteCard"},
        {"fail:a_read_file_text3", 'a', "", "cyicr", "  - reader A: ReadFileText3 failed"},
        {"segv:b_close_reader", 'b', "", "sqbicr",
         "  - reader B: the reader host ended (signal 11) during CloseReader"},
        {"segv:b_create", 'b', "", "sqbicr",
         "  - reader B: the reader host ended (signal 11) during CloseReader"},
        {"abort:b_read_parameter_text", 'b', "", "sqbicr",
         "  - reader B: the reader host ended (signal 6) during ReadParameterText"},
        {"exit:b_write_card_info", 'b', "sqbicr", "sqbicw&cardinfo=x",
         "  - reader B: the reader host ended (exit code 3) during WriteCardInfo"},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.mode);
        TempDir marks;
        ProbeOptions o;
        (row.reader == 'a' ? o.readerA : o.readerB) = VARNELLE_HOSTILE_DRIVER;
        o.env = {std::string("VARNELLE_TEST_DRIVER=") + row.mode,
                 "VARNELLE_TEST_DRIVER_ONCE=" + (marks.path() / "faulted").string(),
                 "VARNELLE_LINK_OPENER=/bin/true"};
        Probe probe(o);
        ASSERT_TRUE(probe.Start());
        if (*row.before != '\0') {
            ASSERT_EQ(Code(probe.Port(), row.before), 0);
        }
        EXPECT_EQ(Code(probe.Port(), row.command), -1);
        EXPECT_TRUE(LogHas(probe, row.line));
        // The endpoint and the other reader are untouched.
        EXPECT_EQ(Get(probe.Port(), "/?callback=cb&td=qq&usr=7").Body(),
                  R"(cb({"code":0,"msg":"","otherinfo":"7","cardmes":""});)");
        EXPECT_EQ(Code(probe.Port(), row.reader == 'a' ? "sqbicr" : "cyicr"), 0);
        // The same command again, on a fresh host whose driver no longer faults.
        EXPECT_EQ(Code(probe.Port(), row.command), 0);
        EXPECT_TRUE(probe.Running());
        const Probe::Stopped s = probe.Stop(30s);
        EXPECT_TRUE(s.said);
        EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << "status " << s.status;
        EXPECT_EQ(ProcessesOf(probe.Dir()), 0) << "a host outlived the client";
    }
}

// A host that crashes at every start is started twice per command, then the command fails; one
// that crashes only at its first start is started again and the command succeeds.
TEST(ReaderHost, AHostCrashingAtItsStartIsStartedOnceMorePerCommand) {
    LeaveFaultSignalsToTheSystem();
    struct Row {
        bool once;
        int code;
        size_t starts;  // creations the driver saw in two reads (the second reuses a created instance)
    };
    for (const Row& row : {Row{false, -1, 4}, Row{true, 0, 2}}) {
        SCOPED_TRACE(row.once ? "crashes once" : "crashes always");
        TempDir marks;
        const std::string journal = (marks.path() / "calls").string();
        ProbeOptions o;
        o.readerA = VARNELLE_HOSTILE_DRIVER;
        o.env = {"VARNELLE_TEST_DRIVER=segv:a_create", "VARNELLE_TEST_DRIVER_CALLS=" + journal};
        if (row.once) o.env.push_back("VARNELLE_TEST_DRIVER_ONCE=" + (marks.path() / "faulted").string());
        Probe probe(o);
        ASSERT_TRUE(probe.Start());
        EXPECT_EQ(Code(probe.Port(), "cyicr"), row.code);
        EXPECT_EQ(Code(probe.Port(), "cyicr"), row.code);
        const std::string calls = ReadFile(journal);
        EXPECT_EQ(static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n')), row.starts) << calls;
        EXPECT_EQ(
            LogHas(probe, "  - reader A: the reader host ended (signal 11) during creating the control"),
            !row.once);
    }
}

// A driver call that never returns: the close ends its host when the readers' bound runs out, so
// the client exits normally, with no thread and no host left.
TEST(ReaderHost, TheCloseEndsAHostWhoseCallOutlastsTheBound) {
    ProbeOptions o;
    o.readerA = VARNELLE_HOSTILE_DRIVER;
    o.env = {"VARNELLE_TEST_DRIVER=stall:a_read_file_text4", "VARNELLE_LINK_OPENER=/bin/true"};
    Probe probe(o);
    ASSERT_TRUE(probe.Start());
    std::thread hung([&] { Get(probe.Port(), "/?callback=cb&td=cyicr"); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Code(probe.Port(), "sqbicr"), 0);
    EXPECT_EQ(ProcessesOf(probe.Dir()), 2) << "the client and reader A's host";
    const Probe::Stopped s = probe.Stop(30s);
    hung.join();
    EXPECT_TRUE(s.said);
    EXPECT_LE(s.closeMs, 5000 + 3000 + 1500 + 1000) << "the close waited past its bounds";
    EXPECT_EQ(s.threads, probe.BaseThreads()) << "a thread was left behind";
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << "status " << s.status;
    EXPECT_TRUE(LogHas(probe, "  - reader A: the reader host ended (signal 9) during ReadFileText4"));
    EXPECT_EQ(ProcessesOf(probe.Dir()), 0);
    std::printf("close with a hung driver in its host took %ld ms\n", s.closeMs);
}

// The vendor's check: the problems it names for drivers that break the contract, and the replies
// it shows.
TEST(DriverCheck, NamesWhatBreaksTheContractAndShowsThePagesReplies) {
    LeaveFaultSignalsToTheSystem();
    TempDir dir;
    const std::string sample = dir.dir() + "sample.so", partial = dir.dir() + "partial.so";
    const std::string cc =
        "cc -shared -fPIC -fvisibility=hidden -I '" VARNELLE_SOURCE_DIR "/src/cards/driver' ";
    ASSERT_EQ(
        std::system(
            (cc + "-o '" + sample + "' '" VARNELLE_SOURCE_DIR "/examples/driver/sample_reader_b.c'").c_str()),
        0);
    WriteFile(
        dir.path() / "partial.c",
        "#include \"varnelle_reader_a.h\"\nint32_t varnelle_reader_a_abi_version(void) { return 1; }\n");
    ASSERT_EQ(std::system((cc + "-o '" + partial + "' '" + dir.dir() + "partial.c'").c_str()), 0);
    struct Row {
        std::string args;
        const char* mode;
        int exitCode;
        std::vector<std::string> output;
    };
    const std::string hostile = VARNELLE_HOSTILE_DRIVER;
    const Row rows[] = {
        {sample,
         "",
         0,
         {"as reader B", "ok: read_files_text -> \"0|6217000010001234|SAMPLE\"",
          "sqbicr -> code 0, msg \"<ReadFiles>0|6217000010001234|SAMPLE</ReadFiles>", "no problems found"}},
        {hostile + " a",
         "segv:a_read_file_text2",
         1,
         {"PROBLEM: the driver crashed (signal 11) during varnelle_reader_a_read_file_text2",
          "cyicr -> code -1, msg \"0|\"",
          "log:   - reader A: the reader host ended (signal 11) during ReadFileText2"}},
        {hostile + " b",
         "exit:b_init_reader",
         1,
         {"PROBLEM: the driver ended the process (exit code 3) during varnelle_reader_b_init_reader"}},
        {hostile + " a",
         "fail:a_open_reader",
         0,
         {"ok: open_reader(0) failed: no message, the log names the call",
          "log:   - reader A: OpenReader failed"}},
        {hostile + " b", "version:2", 1, {"PROBLEM: interface version 2, the client needs 1"}},
        {partial, "", 1, {"as reader A", "PROBLEM: missing function varnelle_reader_a_create"}},
        {hostile, "", 2, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args + " " + row.mode);
        const std::string command = std::string("VARNELLE_TEST_DRIVER='") + row.mode +
                                    "' '" VARNELLE_DRIVER_CHECK "' " + row.args + " 2>&1";
        std::FILE* out = ::popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
        const int status = ::pclose(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.exitCode) << status << "\n" << text;
        for (const std::string& expected : row.output)
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

}  // namespace
}  // namespace varnelle::testing
