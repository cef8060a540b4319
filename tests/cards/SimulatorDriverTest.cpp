// The simulator drivers that ship beside the executable, driven through the real adapters.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "../testing/TempDir.h"
#include "cards/CardDrivers.h"
#include "cards/ElecReader.h"
#include "cards/YhReader.h"
#include "support/Clock.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"

namespace varnelle::testing {
namespace {

// Gives each test its own directory with copies of both drivers. The card files and the log are
// written there too, so no test sees another's card.
class SimulatorDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"libvarnelle-reader-a.so", "libvarnelle-reader-b.so"}) {
            std::filesystem::copy_file(std::string(VARNELLE_SIM_DRIVER_DIR) + name, dir_.path() / name);
        }
        SetExecutableDirectoryForTesting(dir_.dir());
        SetClockForTesting([] { return LocalDateTime{2024, 3, 9, 14, 5, 7}; });
    }
    void TearDown() override {
        SetClockForTesting({});
        SetExecutableDirectoryForTesting({});
    }
    // The card file as the simulator first wrote it, with settings added after it.
    void Configure(const std::string& file, const std::string& defaults, const std::map<std::string, std::string>& settings) {
        std::string text = defaults;
        for (const auto& [key, value] : settings) text += key + "=" + value + "\n";
        WriteFile(dir_.path() / file, text);
    }
    // The file name follows from the fixed clock. The log grows during a test, so the cases search
    // it for a line instead of comparing the whole.
    std::string Log() const { return ReadFile(dir_.path() / "Log" / "20240309.log"); }
    static std::string L(const std::string& utf8) { return Utf8ToLocal(utf8); }

    TempDir dir_;
};

// One changed setup and what the read should then give. An empty logLine means the log is not
// checked.
struct SimCase {
    std::string name;
    std::map<std::string, std::string> settings;
    int code;
    std::string msg;  // UTF-8
    std::string logLine;
};

TEST_F(SimulatorDriverTest, ReaderACardAndItsFailures) {
    const ElecFactory factory = MakeElecDriverFactory();
    std::string msg, otherinfo;
    // The temporary reader is gone at the end of this statement, before the card file it caused to
    // be written is read as the starting point for the cases.
    ASSERT_EQ(TElecReader(factory).ReadCyCard(msg, otherinfo), 0);  // creates the demo card
    const std::string defaults = ReadFile(dir_.path() / "cards-sim-a.ini");
    EXPECT_EQ(msg, L("<ReadFiles>6217000010001234|张三|110101199001011234|13800000000|2024-01-01|2034-12-31|1"
                     "</ReadFiles><ReadFileParameter>1000123456|0|100.00</ReadFileParameter>"));
    EXPECT_EQ(otherinfo, "1000123456");

    // A code the driver returns, such as 5, ends up in the message, while a raised error ends up
    // in the log. In the second case the first open gives -1 and the next one 0, so the read still
    // succeeds.
    const std::vector<SimCase> cases = {
        {"open code", {{"open", "5"}}, -1, "读卡失败:5", ""},
        {"fresh instance asked for once", {{"open", "-1,0"}}, 0, "", ""},
        {"operation raising", {{"error.ReadFileText3", "card removed"}}, -1, "0|", "  - card removed"},
        {"creation failing", {{"error.create", "no device"}}, -1, "", "  - no device"},
    };
    for (const SimCase& c : cases) {
        SCOPED_TRACE(c.name);
        Configure("cards-sim-a.ini", defaults, c.settings);
        TElecReader reader(factory);
        EXPECT_EQ(reader.ReadCyCard(msg, otherinfo), c.code);
        // The successful case has no text in the table, so its message is not compared.
        if (c.code != 0) {
            EXPECT_EQ(msg, L(c.msg));
        }
        if (!c.logLine.empty()) {
            EXPECT_NE(Log().find(c.logLine + "\r\n"), std::string::npos);
        }
    }
    // The -1,0 sequence was used up.
    Configure("cards-sim-a.ini", defaults, {{"open", "-1,0"}});
    TElecReader reader(factory);
    ASSERT_EQ(reader.ReadCyCard(msg, otherinfo), 0);
    // After the read has used the -1, the file holds just the remaining 0. The line breaks on both
    // sides make this match a whole line, so open=-1,0 would not do.
    EXPECT_NE(ReadFile(dir_.path() / "cards-sim-a.ini").find("\nopen=0\n"), std::string::npos);

    // A write is seen by the next read; a refused one changes nothing.
    EXPECT_EQ(reader.WriteCyCard("ef1=1&ef2=" + L("王五") + "&ef31=3&ef32=4&ef41=5&ef42=6&ef5=7&certPwd=secret&"), 0);
    // The same reader sees its own write: the seven file fields are new, while the parameter part
    // keeps its number and amount.
    ASSERT_EQ(reader.ReadCyCard(msg, otherinfo), 0);
    EXPECT_EQ(msg, L("<ReadFiles>1|王五|3|4|5|6|7</ReadFiles><ReadFileParameter>1000123456|0|100.00</ReadFileParameter>"));
    // The password is passed with the write but must not be stored in the card file.
    EXPECT_EQ(ReadFile(dir_.path() / "cards-sim-a.ini").find("secret"), std::string::npos);
    // Starts from the current file and not from defaults, so the card just written stays in place
    // while further writes are refused.
    Configure("cards-sim-a.ini", ReadFile(dir_.path() / "cards-sim-a.ini"), {{"write", "7"}});
    // Reader A hands the driver's code 7 back unchanged, unlike reader B, which turns a refusal
    // into -1.
    EXPECT_EQ(reader.WriteCyCard("ef1=changed&"), 7);
    ASSERT_EQ(reader.ReadCyCard(msg, otherinfo), 0);
    EXPECT_EQ(msg.find("changed"), std::string::npos);
}

TEST_F(SimulatorDriverTest, ReaderBCardAndItsFailures) {
    const YhFactory factory = MakeYhDriverFactory();
    std::string msg, otherinfo, cardmes;
    ASSERT_EQ(TYhReader(factory).ReadSqbCard(msg, otherinfo, cardmes), 0);
    // Taken after the first read, when the driver has created its demo card. Each case below
    // starts again from this text.
    const std::string defaults = ReadFile(dir_.path() / "cards-sim-b.ini");
    EXPECT_EQ(msg, L("<ReadFiles>0|6217000020005678|李四</ReadFiles><ReadFileParameter>0|2000567890|1</ReadFileParameter>"));
    EXPECT_EQ(otherinfo, "2000567890");

    // The first three cases are answers that report a refusal, and their text follows a prefix in
    // the message. The last two are raised errors, which leave the message empty and show in the
    // log.
    const std::vector<SimCase> cases = {
        {"init without 0|", {{"init", "1|offline"}}, -1, "初始化失败:1|offline", ""},
        {"files with -1|", {{"files", "-1|no card"}}, -1, "读卡失败:-1|no card", ""},
        {"parameters with -1|", {{"params", "-1|bad"}}, -1, "读卡失败:-1|bad", ""},
        {"operation raising", {{"error.InitReader", "port busy"}}, -1, "", "  - port busy"},
        {"connection failing", {{"error.create", "not registered"}}, -1, "", "  - not registered"},
    };
    for (const SimCase& c : cases) {
        SCOPED_TRACE(c.name);
        Configure("cards-sim-b.ini", defaults, c.settings);
        TYhReader reader(factory);
        EXPECT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), c.code);
        // Compared in each case, since all of them fail and an empty message is itself an expected
        // result.
        EXPECT_EQ(msg, L(c.msg));
        if (!c.logLine.empty()) {
            EXPECT_NE(Log().find(c.logLine + "\r\n"), std::string::npos);
        }
    }
    // Removes the error.create setting of the last case, with which the new reader could not
    // connect.
    Configure("cards-sim-b.ini", defaults, {});
    TYhReader reader(factory);
    ASSERT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), 0);
    EXPECT_EQ(reader.WriteSqbCard("cardinfo=0|" + L("赵六") + "&"), 0);
    ASSERT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), 0);
    // rfind at position 0 tests for a prefix, so the parameter part that follows is left out of
    // the comparison.
    EXPECT_EQ(msg.rfind(L("<ReadFiles>0|赵六</ReadFiles>"), 0), 0u) << msg;
    Configure("cards-sim-b.ini", ReadFile(dir_.path() / "cards-sim-b.ini"), {{"write", "1"}});
    // The driver's status 1 comes back as -1, and the next read must not contain the refused text.
    EXPECT_EQ(reader.WriteSqbCard("cardinfo=other&"), -1);
    ASSERT_EQ(reader.ReadSqbCard(msg, otherinfo, cardmes), 0);
    EXPECT_EQ(msg.find("other"), std::string::npos);
}

}  // namespace
}  // namespace varnelle::testing
