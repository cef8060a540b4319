/*
 * Checks the UTF-8 classifier on good and bad byte sequences, then conversion between UTF-8 and a
 * code page made by name. Ill-formed UTF-8 going in is refused as a whole, while a character or
 * byte with no counterpart turns into a question mark. The last test pins the local code page, a
 * setting shared by the free conversion functions.
 */
#include "support/CodePage.h"

#include <gtest/gtest.h>

using namespace varnelle;

namespace {

struct Utf8Case {
    // Becomes part of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    bool wellFormed;
};

class Utf8Check : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Check, Classifies) { EXPECT_EQ(IsWellFormedUtf8(GetParam().text), GetParam().wellFormed); }

// The overlong rows spell "/" (0x2F) in two and three bytes; the surrogate row is U+D800, and
// above_max is U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Check,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii", "td=qq&", true},
                      Utf8Case{"chinese", "\xE5\x8D\xA1", true},               // 卡
                      Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true},         // U+1F600
                      Utf8Case{"gbk_bytes", "\xBF\xA8", false},                 // 卡 in GBK
                      Utf8Case{"overlong_slash", "\xC0\xAF", false},
                      Utf8Case{"overlong_three", "\xE0\x80\xAF", false},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"above_max", "\xF4\x90\x80\x80", false},
                      Utf8Case{"truncated", "\xE5\x8D", false},
                      Utf8Case{"lone_continuation", "a\x80", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CodePageGbk, ConvertsBothWays) {
    auto gbk = MakeCodePage("GBK");
    ASSERT_NE(gbk, nullptr);
    std::string out;
    ASSERT_TRUE(gbk->FromUtf8("\xE5\x8D\xB8\xE8\xBD\xBD\xE6\x88\x90\xE5\x8A\x9F", out));  // 卸载成功
    EXPECT_EQ(out, "\xD0\xB6\xD4\xD8\xB3\xC9\xB9\xA6");
    EXPECT_EQ(gbk->ToUtf8(out), "\xE5\x8D\xB8\xE8\xBD\xBD\xE6\x88\x90\xE5\x8A\x9F");
}

TEST(CodePageGbk, IllFormedInputGivesEmptyTextAsAWhole) {
    auto gbk = MakeCodePage("GBK");
    // Filled beforehand to show that a failure clears it and leaves not even the valid start of
    // the input.
    std::string out = "stale";
    EXPECT_FALSE(gbk->FromUtf8("td=qq&usr=\xBF\xA8&", out));
    EXPECT_EQ(out, "");
}

TEST(CodePageGbk, MissingCharacterBecomesQuestionMarkAndTheRestIsKept) {
    auto gbk = MakeCodePage("GBK");
    // The literals below are split because a hex escape would take a following "b" or "c" as
    // another digit.
    std::string out;
    // U+00A5 (half-width yen) has no GBK byte; U+1F600 neither.
    ASSERT_TRUE(gbk->FromUtf8("a\xC2\xA5" "b\xF0\x9F\x98\x80" "c", out));
    // One mark for each character, not for each of its two or four bytes.
    EXPECT_EQ(out, "a?b?c");
}

TEST(CodePageGbk, UndecodableLocalBytesBecomeQuestionMarks) {
    auto gbk = MakeCodePage("GBK");
    EXPECT_EQ(gbk->ToUtf8("ok\xFF"), "ok?");
}

TEST(CodePageUtf8, IsIdentityForWellFormedText) {
    auto utf8 = MakeCodePage("UTF-8");
    std::string out;
    ASSERT_TRUE(utf8->FromUtf8("\xE5\x8D\xA1", out));
    EXPECT_EQ(out, "\xE5\x8D\xA1");
    EXPECT_EQ(utf8->ToUtf8("a\xFF" "b"), "a?b");
}

TEST(LocalCodePageSeam, PinsAndRestores) {
    SetLocalCodePageForTesting("GBK");
    EXPECT_EQ(LocalToUtf8("\xBF\xA8"), "\xE5\x8D\xA1");
    EXPECT_EQ(Utf8ToLocal("\xE5\x8D\xA1"), "\xBF\xA8");
    SetLocalCodePageForTesting("");
    EXPECT_NE(&LocalCodePage(), nullptr);
}

}  // namespace
