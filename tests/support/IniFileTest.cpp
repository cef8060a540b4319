/*
 * Pins down how INI files are read and written and how their values become integers. Each read
 * case writes exact bytes into a fresh temporary folder, reads one key of GlbSet and then checks
 * that the file is unchanged. Number conversion is tested on plain text without a file. The write
 * tests cover several threads updating one file and names that must be refused before anything
 * reaches the disk.
 */
#include "support/IniFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../testing/TempDir.h"

using namespace varnelle;
using varnelle::testing::ReadFile;
using varnelle::testing::TempDir;
using varnelle::testing::WriteFile;

namespace {

struct ReadCase {
    // Becomes the last part of the gtest name, so it must be unique and hold only letters, digits
    // or underscores.
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    const char* key;
    std::string expected;             // the default is "<def>"
};

// Both strings must stand above kReadCases, which copies them during static initialization in the
// order of definition. The cut rows need kMaxProfileValue to be below 3000.
const std::string kLong(3000, 'a');
const std::string kCut(kMaxProfileValue, 'a');

// gtest finds this by argument-dependent lookup and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Blanks are trimmed outside quotes but kept inside them, and only a matching pair of quotes is
// removed. LongQuotedValueCut also fixes the order: the quotes go first, then the cut. Cutting
// first would lose the closing quote and leave the opening one in the value.
const ReadCase kReadCases[] = {
    {"NoFile", std::nullopt, "USERNO", "<def>"},
    {"EmptyFile", "", "USERNO", "<def>"},
    {"NoSection", "[Other]\r\nUSERNO=1\r\n", "USERNO", "<def>"},
    {"NoKey", "[GlbSet]\r\nCLIURL=x\r\n", "USERNO", "<def>"},
    {"EmptyValueIsNotTheDefault", "[GlbSet]\r\nSYSNAME=\r\n", "SYSNAME", ""},
    {"BlankValueIsEmpty", "[GlbSet]\r\nSYSNAME=   \t\r\n", "SYSNAME", ""},
    {"NamesIgnoreCase", "[gLBsET]\r\nsysName=X\r\n", "SYSNAME", "X"},
    {"BlanksAroundNamesAndValue", "  [ GlbSet ]  \r\n\t CLIURL  = http://h/p?a=b \t\r\n", "CLIURL", "http://h/p?a=b"},
    {"DoubleQuotesRemoved", "[GlbSet]\r\nSYSNAME=\"  Pay  \"\r\n", "SYSNAME", "  Pay  "},
    {"SingleQuotesRemoved", "[GlbSet]\r\nSYSNAME= 'Pay' \r\n", "SYSNAME", "Pay"},
    {"UnmatchedQuotesKept", "[GlbSet]\r\nSYSNAME=\"Pay'\r\n", "SYSNAME", "\"Pay'"},
    {"LoneQuoteKept", "[GlbSet]\r\nSYSNAME=\"\r\n", "SYSNAME", "\""},
    {"EmptyQuotes", "[GlbSet]\r\nSYSNAME=\"\"\r\n", "SYSNAME", ""},
    {"FirstDuplicateWins", "[GlbSet]\r\nUSERNO=1\r\nuserno=2\r\n", "USERNO", "1"},
    {"KeyBeforeAnySectionIsOutside", "USERNO=out\r\n[GlbSet]\r\nCLIURL=x\r\n", "USERNO", "<def>"},
    {"KeyOfAnotherSection", "[GlbSet]\r\nCLIURL=x\r\n[Other]\r\nUSERNO=1\r\n", "USERNO", "<def>"},
    {"CommentedKey", "[GlbSet]\r\n;USERNO=1\r\n", "USERNO", "<def>"},
    {"LineWithoutEquals", "[GlbSet]\r\nUSERNO\r\n", "USERNO", "<def>"},
    {"LfLineEnds", "[GlbSet]\nUSERNO=7\nCLIURL=x\n", "USERNO", "7"},
    {"CrLfLineEnds", "[GlbSet]\r\nUSERNO=7\r\nCLIURL=x\r\n", "USERNO", "7"},
    {"LastLineWithoutEnding", "[GlbSet]\r\nUSERNO=7", "USERNO", "7"},
    {"EqualsInValue", "[GlbSet]\r\nCLIURL=http://h/?a=1&b=2\r\n", "CLIURL", "http://h/?a=1&b=2"},
    {"GbkBytesUntouched", "; \xC5\xE4\xD6\xC3\r\n[GlbSet]\r\nSYSNAME=\xCA\xD5\xB7\xD1\xCF\xB5\xCD\xB3\r\n", "SYSNAME",
     "\xCA\xD5\xB7\xD1\xCF\xB5\xCD\xB3"},
    {"LongValueCut", "[GlbSet]\r\nCLIURL=" + kLong + "\r\n", "CLIURL", kCut},
    {"LongQuotedValueCut", "[GlbSet]\r\nCLIURL=\"" + kLong + "\"\r\n", "CLIURL", kCut},
    {"ValueOfMaximumLengthWhole", "[GlbSet]\r\nCLIURL=" + kCut + "\r\n", "CLIURL", kCut},
};

class ProfileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, GivesValueOrDefaultAndNeverCreatesTheFile) {
    const ReadCase& c = GetParam();
    TempDir tmp;
    const std::filesystem::path file = tmp.path() / "cliconfig.ini";
    if (c.file) WriteFile(file, *c.file);

    EXPECT_EQ(ReadProfileString(file.string(), "GlbSet", c.key, "<def>"), c.expected);
    // Reading must not create a missing file, and an existing one must still be there.
    EXPECT_EQ(std::filesystem::exists(file), c.file.has_value());
    if (c.file) {
        EXPECT_EQ(ReadFile(file), *c.file);
    }
}

// The prefix gives names such as Cases/ProfileRead, which keeps these apart from the plain
// ProfileRead test below.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ProfileRead, UnreadableFileGivesTheDefault) {
    TempDir tmp;
    // A folder under the file's name exists but cannot be read as a file, whatever permissions the
    // user running the test has.
    std::filesystem::create_directory(tmp.path() / "cliconfig.ini");
    EXPECT_EQ(ReadProfileString((tmp.path() / "cliconfig.ini").string(), "GlbSet", "SYSNAME", "<def>"), "<def>");
    EXPECT_EQ(ReadProfileInteger((tmp.path() / "cliconfig.ini").string(), "GlbSet", "HTTPPORT", 5833), 5833);
}

// Decimal text must fit a signed int, while hex may fill all 32 bits and is taken as two's
// complement: 2147483648 gives the default, but $80000000 gives the lowest int. Hex starts with $,
// x or 0x and takes no sign. 0x16C9 is 4096 + 1536 + 192 + 9 = 5833.
TEST(ProfileTextToInt, ConvertsTheWholeText) {
    // Differs from every converted value in the table, so a fallback cannot pass for a conversion.
    constexpr int kDef = 4242;
    const struct {
        const char* text;
        int expected;
    } rows[] = {
        {"0x16C9", 5833},
        {"$1F90", 8080},
        {"abc", kDef},
        {"-1", -1},
        {"2147483648", kDef},
        {"0xFFFFFFFF", -1},
        {"0x123456789", kDef},
        {"+80", 80},
        {"0", 0},
        {"007", 7},
        {"", kDef},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", kDef},
        {"99999999999999999999", kDef},
        {"x50", 80},
        {"X50", 80},
        {"0X50", 80},
        {"0x00000050", 80},
        {"$80000000", -2147483647 - 1},
        {"$7fffffff", 2147483647},
        {"$", kDef},
        {"0x", kDef},
        {"-", kDef},
        {"+", kDef},
        {"--1", kDef},
        {"12a", kDef},
        {"8 0", kDef},
        {"1e3", kDef},
        {"-0x10", kDef},
        {"-$10", kDef},
        {"0x1G", kDef},
    };
    for (const auto& row : rows) EXPECT_EQ(ProfileTextToInt(row.text, kDef), row.expected) << '"' << row.text << '"';
}

TEST(ProfileWrite, ConcurrentWritersLoseNoUpdate) {
    TempDir tmp;
    const std::string file = (tmp.path() / "settings.ini").string();
    WriteFile(file, "[GlbSet]\r\nCLIURL=x\r\n");
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it; file may be a reference because the
        // threads are joined before it goes away.
        writers.emplace_back([&file, t] {
            for (int round = 0; round < 10; ++round) {
                WriteProfileString(file, "GlbSet", "K" + std::to_string(t), std::to_string(round));
            }
        });
    }
    for (std::thread& w : writers) w.join();

    // Each thread writes 0 to 9 to its own key, so 9 must remain. A writer saving from a stale
    // copy of the file could undo another thread's last write, leaving a lower number or no key.
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ReadProfileString(file, "GlbSet", "K" + std::to_string(t), ""), "9") << t;
    EXPECT_EQ(ReadProfileString(file, "GlbSet", "CLIURL", ""), "x");
    // One entry means that only settings.ini is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1) << "temporary file left";
}

// A line break inside a name would split the entry over two lines of the file, so the write must
// throw and create nothing.
TEST(ProfileWrite, RefusesLineBreaksInNames) {
    TempDir tmp;
    const std::string file = (tmp.path() / "settings.ini").string();
    EXPECT_THROW(WriteProfileString(file, "Glb\nSet", "USERNO", "1"), std::runtime_error);
    EXPECT_THROW(WriteProfileString(file, "GlbSet", "USER\rNO", "1"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
