/*
 * Checks the dated files that WriteLog appends to and the LogBusy lock. The fixture redirects the
 * executable's folder to a temporary one and replaces the clock, so lines land in Log/<date>.log
 * with a time the test sets. Most tests compare the file's exact bytes. The failure tests check
 * that a line which cannot be written is dropped without an exception and without leaving LogBusy
 * set.
 */
#include "support/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "../testing/TempDir.h"
#include "support/Clock.h"
#include "support/ExeDir.h"

using namespace varnelle;
using varnelle::testing::ReadFile;
using varnelle::testing::TempDir;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetExecutableDirectoryForTesting(tmp.dir());
        // The lambda reads now at each call, so a test moves the clock by assigning to the field.
        SetClockForTesting([this] { return now; });
    }
    void TearDown() override {
        // The clock refers to this fixture, which is destroyed after TearDown, so it must be taken
        // out here.
        SetClockForTesting({});
        SetExecutableDirectoryForTesting("");
    }
    // A missing file reads as empty text, not as an error.
    std::string LogFile(const std::string& date) { return ReadFile(tmp.path() / "Log" / (date + ".log")); }

    TempDir tmp;
    // The single-digit month, day, minute and second show whether fields are padded with zeros.
    LocalDateTime now{2026, 3, 5, 14, 7, 9};
};

TEST_F(LogTest, LineIsTimeStampColonSpaceTextCrLf) {
    WriteLog("td=qq&usr=1&");
    WriteLog("");
    EXPECT_EQ(LogFile("20260305"), "2026-03-05 14:07:09: td=qq&usr=1&\r\n2026-03-05 14:07:09: \r\n");
}

// CR and LF become \r and \n, other control bytes and 0x7F become \x with two upper-case hex
// digits, and a backslash stays single. An escaped line break keeps text from starting a line that
// looks like a separate entry.
TEST_F(LogTest, ControlCharactersAreEscapedAndEveryOtherByteWrittenUnchanged) {
    struct Case {
        std::string text, written;
    };
    // The row with a NUL gives its length, 16, because a plain literal would end at the NUL. Its
    // literal is split after \x1B since the d and e of "del" would count as further hex digits.
    const Case cases[] = {
        {"\xBF\xA8\x80\xFF\xE5\x8D\xA1", "\xBF\xA8\x80\xFF\xE5\x8D\xA1"},  // GBK and UTF-8 bytes
        {"a\r\nb", "a\\r\\nb"},
        {"lone\nLF", "lone\\nLF"},
        {"lone\rCR", "lone\\rCR"},
        {"\n2026-03-05 14:07:09: forged", "\\n2026-03-05 14:07:09: forged"},
        {std::string("nul\0tab\tesc\x1B"
                     "del\x7F",
                     16),
         "nul\\x00tab\\x09esc\\x1Bdel\\x7F"},
        {"back\\slash \\n stays", "back\\slash \\n stays"},
    };
    std::string expected;
    for (const Case& c : cases) {
        WriteLog(c.text);
        expected += "2026-03-05 14:07:09: " + c.written + "\r\n";
    }
    EXPECT_EQ(LogFile("20260305"), expected);
}

TEST_F(LogTest, NewLocalDateStartsNewFileAndLeavesThePreviousOne) {
    // One second later the day, month and year all change.
    now = {2026, 12, 31, 23, 59, 59};
    WriteLog("last");
    const std::string before = LogFile("20261231");
    now = {2027, 1, 1, 0, 0, 0};
    WriteLog("first");
    EXPECT_EQ(LogFile("20261231"), before);
    EXPECT_EQ(LogFile("20270101"), "2027-01-01 00:00:00: first\r\n");
}

TEST_F(LogTest, ExistingFileIsAppendedTo) {
    std::filesystem::create_directory(tmp.path() / "Log");
    varnelle::testing::WriteFile(tmp.path() / "Log" / "20260305.log", "old\r\n");
    WriteLog("new");
    EXPECT_EQ(LogFile("20260305"), "old\r\n2026-03-05 14:07:09: new\r\n");
}

TEST_F(LogTest, UnusableLogFolderLosesTheLineQuietly) {
    // A file named Log stands where the folder should be.
    varnelle::testing::WriteFile(tmp.path() / "Log", "not a folder");
    WriteLog("lost");
    // A lock left set after a failure would block the next Acquire for good.
    EXPECT_FALSE(LogBusy.IsSet());
    EXPECT_EQ(ReadFile(tmp.path() / "Log"), "not a folder");
    // The executable's folder itself missing: nothing is created.
    SetExecutableDirectoryForTesting((tmp.path() / "gone" / "").string());
    WriteLog("lost too");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "gone"));
}

TEST_F(LogTest, UnwritableFileLosesTheLineAndTheNextLineTriesAgain) {
    std::filesystem::create_directories(tmp.path() / "Log" / "20260305.log");  // a folder in its place
    WriteLog("lost");
    EXPECT_FALSE(LogBusy.IsSet());
    // With the obstacle gone the next line must be written, so a failure may not be remembered.
    std::filesystem::remove(tmp.path() / "Log" / "20260305.log");
    WriteLog("kept");
    EXPECT_EQ(LogFile("20260305"), "2026-03-05 14:07:09: kept\r\n");
}

TEST_F(LogTest, ConcurrentWritersNeverMixWithinALine) {
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own digit and a run of 300 of its own letter, so mixed output
            // gives a line that matches none of the eight texts.
            const std::string text =
                "writer" + std::to_string(t) + std::string(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) WriteLog(text);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(LogFile("20260305"));
    std::string line;
    std::map<std::string, int> counts;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        // getline removes only the LF, so the CR of an intact ending is still there.
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        ASSERT_EQ(line.rfind("2026-03-05 14:07:09: writer", 0), 0u) << line;
        counts[line]++;
    }
    // Eight different texts with 200 copies each account for all 1600 lines, with none lost, torn
    // or doubled.
    ASSERT_EQ(counts.size(), static_cast<size_t>(kThreads));
    for (auto& [text, n] : counts) EXPECT_EQ(n, kLines) << text;
}

TEST(LogBusyTest, WaiterBlocksUntilTheHolderReleases) {
    LogBusy.Acquire();
    std::atomic<bool> claimed{false};
    std::thread waiter([&] {
        LogBusy.Acquire();
        claimed = true;
        LogBusy.Release();
    });
    // Gives the waiter time to reach Acquire. If it starts later than this, the next check still
    // passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(claimed.load());
    LogBusy.Release();
    waiter.join();
    EXPECT_TRUE(claimed.load());
    EXPECT_FALSE(LogBusy.IsSet());
}

}  // namespace
