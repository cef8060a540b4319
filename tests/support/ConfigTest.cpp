/*
 * Runs the settings reader and SaveUserNo against real files in a temporary folder. The fixture
 * makes that folder the executable directory, which is where the code under test looks for
 * cliconfig.ini. A typical test writes exact bytes, calls the code, compares the whole file
 * afterwards and counts the folder's entries to catch a forgotten temporary file. The directory is
 * shared state, so it has to be set before the first read or save.
 */
#include "support/Config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../testing/TempDir.h"
#include "support/ExeDir.h"

using namespace varnelle;
using varnelle::testing::ReadFile;
using varnelle::testing::TempDir;
using varnelle::testing::WriteFile;

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { SetExecutableDirectoryForTesting(tmp.dir()); }
    void TearDown() override { SetExecutableDirectoryForTesting(""); }

    std::filesystem::path File() const { return tmp.path() / "cliconfig.ini"; }
    // Counts direct entries only, not what lies in subfolders; the empty braces are the end
    // iterator.
    std::size_t EntriesInFolder() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tmp.path()), {}));
    }

    // As a member it exists before SetUp and until after TearDown, so the directory setting points
    // at it for the whole test.
    TempDir tmp;
};

TEST_F(ConfigTest, NoFileGivesTheDefaultsAndStaysAbsent) {
    const ClientConfig config = ReadClientConfig();
    EXPECT_EQ(config.CLIURL, "");
    EXPECT_EQ(config.USERNO, "");
    EXPECT_EQ(config.SYSNAME, "Varnelle");
    EXPECT_EQ(config.HTTPPORT, 5833);
    EXPECT_EQ(ConfigFileName(), tmp.dir() + "cliconfig.ini");
    // Reading must not create the file.
    EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(ConfigTest, ReadsEveryKeyOfGlbSet) {
    // SYSNAME in [Other] comes first and must be ignored. Section and key match without regard to
    // case, blanks around the value are dropped, USERNO keeps its leading zeros as text, and $1F90
    // is hexadecimal for 8080.
    WriteFile(File(),
              "[Other]\r\nSYSNAME=wrong\r\n[glbset]\r\ncliurl = http://pay.example/web \r\nUSERNO=0012\r\n"
              "SYSNAME=\xCA\xD5\xB7\xD1\r\nHTTPPORT=$1F90\r\n");
    const ClientConfig config = ReadClientConfig();
    EXPECT_EQ(config.CLIURL, "http://pay.example/web");
    EXPECT_EQ(config.USERNO, "0012");
    EXPECT_EQ(config.SYSNAME, "\xCA\xD5\xB7\xD1");
    EXPECT_EQ(config.HTTPPORT, 8080);
}

TEST_F(ConfigTest, EmptySysNameGivesAnEmptyCaption) {
    WriteFile(File(), "[GlbSet]\r\nSYSNAME=\r\n");
    // A key that is present but empty is not a missing key, which would give "Varnelle".
    EXPECT_EQ(ReadClientConfig().SYSNAME, "");
}

TEST_F(ConfigTest, HttpPortConversion) {
    // Text that is no number gives the default 5833, and so does one too large: 2147483648 is one
    // past the signed 32-bit maximum, and 0x123456789 needs more than 32 bits. 0xFFFFFFFF fits in
    // 32 bits and is read as -1. There is no check for a valid port, so -1, 0 and 70000 come
    // through as they are.
    const struct {
        std::optional<std::string> line;  // nothing: no HTTPPORT line
        int expected;
    } rows[] = {
        {"HTTPPORT=0x16C9", 5833},       {"HTTPPORT=$1F90", 8080},     {"HTTPPORT=abc", 5833},
        {"HTTPPORT=-1", -1},             {"HTTPPORT=0", 0},            {"HTTPPORT=2147483648", 5833},
        {"HTTPPORT=0xFFFFFFFF", -1},     {"HTTPPORT=0x123456789", 5833}, {"HTTPPORT= 80 ", 80},
        {"HTTPPORT=+80", 80},            {"HTTPPORT=\"8080\"", 8080},  {"HTTPPORT=", 5833},
        {"httpport=70000", 70000},       {std::nullopt, 5833},
    };
    for (const auto& row : rows) {
        // The row without a value leaves a blank line here, so the key is really absent.
        WriteFile(File(), "[GlbSet]\r\nCLIURL=x\r\n" + row.line.value_or("") + "\r\n");
        EXPECT_EQ(ReadClientConfig().HTTPPORT, row.expected) << row.line.value_or("(none)");
    }
}

struct WriteCase {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    std::string value;
    // The whole file, byte for byte, line endings included.
    std::string after;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the
// struct's raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// The first USERNO inside [GlbSet] is replaced as a whole line, so "  userno = old " becomes
// "USERNO=42", but that line's own ending stays, even if it has none. A new key goes right after
// the section's last key line, before blank lines and comments, or after the header if the section
// is empty. When something is added after an unterminated line, that line is first ended in the
// file's style; a file with no content gets CRLF.
const WriteCase kWriteCases[] = {
    {"NoFile", std::nullopt, "42", "[GlbSet]\r\nUSERNO=42\r\n"},
    {"EmptyFile", "", "42", "[GlbSet]\r\nUSERNO=42\r\n"},
    {"ReplacedInPlaceEverythingElseKept",
     "; \xC5\xE4\xD6\xC3 settings\r\n[Other]\r\nUSERNO=keep\r\n\r\n[GlbSet]\r\nCLIURL=http://x/\r\n"
     "  userno = old \r\nSYSNAME=\xCA\xD5\xB7\xD1\r\n\r\n[Tail]\r\nk=v\r\n",
     "42",
     "; \xC5\xE4\xD6\xC3 settings\r\n[Other]\r\nUSERNO=keep\r\n\r\n[GlbSet]\r\nCLIURL=http://x/\r\n"
     "USERNO=42\r\nSYSNAME=\xCA\xD5\xB7\xD1\r\n\r\n[Tail]\r\nk=v\r\n"},
    {"LfFileKeepsLf", "[GlbSet]\nUSERNO=1\nSYSNAME=s\n", "42", "[GlbSet]\nUSERNO=42\nSYSNAME=s\n"},
    {"MixedEndingsKeptLineByLine", "[GlbSet]\r\nUSERNO=1\nSYSNAME=s\r\n", "42", "[GlbSet]\r\nUSERNO=42\nSYSNAME=s\r\n"},
    {"OnlyTheFirstDuplicateReplaced", "[GlbSet]\r\nUSERNO=1\r\nUSERNO=2\r\n", "42", "[GlbSet]\r\nUSERNO=42\r\nUSERNO=2\r\n"},
    {"KeyAddedAfterTheLastKeyLine", "[GlbSet]\nCLIURL=x\nSYSNAME=y\n\n; printer\n[Other]\na=b\n", "42",
     "[GlbSet]\nCLIURL=x\nSYSNAME=y\nUSERNO=42\n\n; printer\n[Other]\na=b\n"},
    {"KeyAddedToAnEmptySection", "[GlbSet]\r\n[Other]\r\na=b\r\n", "42", "[GlbSet]\r\nUSERNO=42\r\n[Other]\r\na=b\r\n"},
    {"KeysOutsideTheSectionUntouched", "USERNO=a\r\n[Other]\r\nUSERNO=b\r\n[GlbSet]\r\nCLIURL=x\r\n", "42",
     "USERNO=a\r\n[Other]\r\nUSERNO=b\r\n[GlbSet]\r\nCLIURL=x\r\nUSERNO=42\r\n"},
    {"KeyAddedAfterAnUnterminatedLastLine", "[GlbSet]\r\nCLIURL=x", "42", "[GlbSet]\r\nCLIURL=x\r\nUSERNO=42\r\n"},
    {"KeyAddedAfterAnUnterminatedHeader", "[Other]\na=b\n[glbset]", "42", "[Other]\na=b\n[glbset]\nUSERNO=42\n"},
    {"ReplacedOnAnUnterminatedLastLine", "[GlbSet]\r\nUSERNO=1", "42", "[GlbSet]\r\nUSERNO=42"},
    {"SectionAddedAtTheEnd", "[Other]\r\na=b\r\n", "42", "[Other]\r\na=b\r\n[GlbSet]\r\nUSERNO=42\r\n"},
    {"SectionAddedAfterAnUnterminatedLfFile", "[Other]\na=b", "42", "[Other]\na=b\n[GlbSet]\nUSERNO=42\n"},
    {"GbkValueStoredAsIs", "[GlbSet]\r\nUSERNO=1\r\n", "\xD5\xC5\xC8\xFD", "[GlbSet]\r\nUSERNO=\xD5\xC5\xC8\xFD\r\n"},
};

// ConfigTest already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class SaveUserNoWrite : public ConfigTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SaveUserNoWrite, ChangesOnlyTheUserNumber) {
    const WriteCase& c = GetParam();
    // No value means no file at all, which is a different case from an empty file.
    if (c.before) WriteFile(File(), *c.before);
    SaveUserNo(c.value);
    EXPECT_EQ(ReadFile(File()), c.after);
    // Reads the value back as well, so that writer and reader agree on the format.
    EXPECT_EQ(ReadConfigString("USERNO", ""), c.value);
    EXPECT_EQ(EntriesInFolder(), 1u) << "temporary file left";
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveUserNoWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConfigTest, SecondSaveWins) {
    SaveUserNo("first");
    SaveUserNo("second");
    EXPECT_EQ(ReadFile(File()), "[GlbSet]\r\nUSERNO=second\r\n");
}

TEST_F(ConfigTest, EmptyValueWritesNothing) {
    SaveUserNo("");
    // An empty number neither creates the file nor, below, erases a number already stored.
    EXPECT_FALSE(std::filesystem::exists(File()));
    WriteFile(File(), "[GlbSet]\nUSERNO=7\n");
    SaveUserNo("");
    EXPECT_EQ(ReadFile(File()), "[GlbSet]\nUSERNO=7\n");
}

TEST_F(ConfigTest, ValueWithLineBreakOrNulIsRefused) {
    const std::string before = "[GlbSet]\r\nUSERNO=7\r\n";
    WriteFile(File(), before);
    // Written out, "1\r\nSYSNAME=x" would add a second setting. The last value needs its explicit
    // length 3, since a plain literal would end at the NUL.
    for (const std::string& value : {std::string("1\r\nSYSNAME=x"), std::string("1\n[Evil]"), std::string("1\r"),
                                     std::string("1\0x", 3)}) {
        try {
            SaveUserNo(value);
            ADD_FAILURE() << "accepted a value with a line break or NUL";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + tmp.dir() + "cliconfig.ini");
        }
        EXPECT_EQ(ReadFile(File()), before);
    }
    EXPECT_EQ(EntriesInFolder(), 1u);
}

TEST_F(ConfigTest, UnwritablePlaceRaisesTheMessage) {
    // Joining an empty part adds the trailing separator; the file name is appended to the
    // directory text directly.
    const std::string missingDir = (tmp.path() / "no such folder" / "").string();
    SetExecutableDirectoryForTesting(missingDir);
    try {
        SaveUserNo("42");
        ADD_FAILURE() << "wrote into a folder that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + missingDir + "cliconfig.ini");
    }

    SetExecutableDirectoryForTesting(tmp.dir());
    std::filesystem::create_directory(File());
    // Gives the folder some content, so the check below can tell that the failed save removed
    // nothing.
    std::filesystem::create_directory(File() / "inside");
    try {
        SaveUserNo("42");
        ADD_FAILURE() << "replaced a folder named cliconfig.ini";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + tmp.dir() + "cliconfig.ini");
    }
    EXPECT_TRUE(std::filesystem::is_directory(File() / "inside"));
    // The one entry is the folder named cliconfig.ini; the failed save must clear away its own
    // temporary file.
    EXPECT_EQ(EntriesInFolder(), 1u) << "temporary file left";
}

TEST_F(ConfigTest, TemporaryFileLeftByAKilledWriteIsReplacedNotWrittenThrough) {
    WriteFile(File(), "[GlbSet]\r\nUSERNO=1\r\n");
    WriteFile(tmp.path() / "victim", "keep");
    // What a process killed between writing and renaming leaves behind: half a file, or (where
    // the system has them) a link elsewhere put in its place.
#ifdef _WIN32
    WriteFile(tmp.path() / "cliconfig.ini.tmp", "[GlbSet]\r\nUSER");
#else
    // Opening this name for writing would follow the link and overwrite "victim".
    std::filesystem::create_symlink(tmp.path() / "victim", tmp.path() / "cliconfig.ini.tmp");
#endif
    SaveUserNo("2");
    // The first save meets the leftover; the second shows that saving still works afterwards.
    SaveUserNo("3");
    EXPECT_EQ(ReadFile(File()), "[GlbSet]\r\nUSERNO=3\r\n");
    EXPECT_EQ(ReadFile(tmp.path() / "victim"), "keep");
    EXPECT_EQ(EntriesInFolder(), 2u);  // the settings file and the victim: no temporary file left
}

TEST_F(ConfigTest, ConcurrentSavesLeaveOneWholeValue) {
    const std::string before = "; \xC5\xE4\xD6\xC3\r\n[GlbSet]\r\nUSERNO=start\r\nCLIURL=x\r\n";
    WriteFile(File(), before);
    std::set<std::string> allowed{"start"};
    // The long tail makes a partly written value easy to catch, as it would match no entry. The
    // set is complete before the threads start and is only read after that, so it needs no lock.
    for (int t = 0; t < 6; ++t) allowed.insert("user" + std::to_string(t) + std::string(500, 'x'));

    std::atomic<bool> done{false};
    std::string torn;  // the first value read that no writer wrote
    std::thread reader([&] {
        while (!done && torn.empty()) {
            // "<missing>" is not an allowed value, so a moment without the file or the key counts
            // as a failure too.
            std::string value = ReadConfigString("USERNO", "<missing>");
            if (allowed.count(value) == 0) torn = std::move(value);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value, because the loop changes it while the thread runs.
        writers.emplace_back([t] {
            for (int round = 0; round < 10; ++round) SaveUserNo("user" + std::to_string(t) + std::string(500, 'x'));
        });
    }
    // The writers finish before done is set, so the reader keeps watching through every save. It
    // is joined before torn is examined, which makes that access free of a race.
    for (std::thread& w : writers) w.join();
    done = true;
    reader.join();

    EXPECT_EQ(torn, "");
    const std::string last = ReadConfigString("USERNO", "");
    ASSERT_EQ(allowed.count(last), 1u);
    // "start" is allowed while the threads run but not at the end, when the saves must have taken
    // effect.
    EXPECT_NE(last, "start");
    EXPECT_EQ(ReadFile(File()), "; \xC5\xE4\xD6\xC3\r\n[GlbSet]\r\nUSERNO=" + last + "\r\nCLIURL=x\r\n");
    EXPECT_EQ(EntriesInFolder(), 1u);
}

}  // namespace
