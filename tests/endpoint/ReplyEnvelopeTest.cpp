/*
 * Checks the three steps that turn a command's result into a line of script: accepting the
 * callback name, escaping the texts and putting both into one call. The first two are tested alone
 * with plain bytes. The envelope tests run with GBK as the local code page, because there the
 * texts are converted to UTF-8 as well.
 */
#include "endpoint/ReplyEnvelope.h"

#include <gtest/gtest.h>

#include "support/CodePage.h"

namespace varnelle {
namespace {

// A name may have 128 characters but not 129, and each part between dots must be non-empty and
// must not start with a digit. Brackets, blanks and bytes outside ASCII are refused, so a callback
// cannot carry code of its own.
TEST(IsScriptNameTest, AcceptsDottedIdentifiersOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"cb", true},
        {"jQuery11020_1690000000", true},
        {"$", true},
        {"_a.$b.c9", true},
        {"window.app.onCard", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"9cb", false},
        {"a.9b", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"alert(1)", false},
        {"a b", false},
        {"a-b", false},
        {"cb;x", false},
        {"a[0]", false},
        {"\xD6\xD0", false},
    };
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(IsScriptName(name), ok) << name;
    }
}

// U+2028 and U+2029 are escaped because older script engines treat them as line ends inside a
// string literal. Their neighbour U+2027 differs only in the last byte, which shows that all three
// bytes are compared.
TEST(JsonStringContentTest, EscapesWhatWouldEndOrBreakTheString) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain 123", "plain 123"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
        {"\xE2\x80\xA7", "\xE2\x80\xA7"},  // its neighbour is left alone
        {"\xE5\x8D\xB8", "\xE5\x8D\xB8"},
        {"</script>", "</script>"},
        {"\x7f", "\x7f"},
    };
    for (const auto& [text, expected] : cases) {
        // AppendJsonStringContent() appends to its target, so every case starts with a fresh
        // string.
        std::string out;
        AppendJsonStringContent(out, text);
        EXPECT_EQ(out, expected) << text;
    }
}

// The code page is set for each test and reset after it, even when an assertion fails, so the GBK
// setting does not leak into other tests.
class ReplyEnvelopeTest : public ::testing::Test {
protected:
    void SetUp() override { SetLocalCodePageForTesting("GBK"); }
    void TearDown() override { SetLocalCodePageForTesting(""); }
};

// A refused or empty callback does not fail the reply: the name is dropped and the parenthesised
// object stays. In the GBK case the bytes D6 D0 leave as E4 B8 AD.
TEST_F(ReplyEnvelopeTest, BuildsTheScriptLine) {
    struct Case {
        std::string callback;
        ReplyValues values;
        std::string expected;
    };
    const Case cases[] = {
        {"cb", {}, R"(cb({"code":0,"msg":"","otherinfo":"","cardmes":""});)"},
        {"", {}, R"(({"code":0,"msg":"","otherinfo":"","cardmes":""});)"},
        {"alert(1);x", {}, R"(({"code":0,"msg":"","otherinfo":"","cardmes":""});)"},
        {"a.b", {-1, "e", "o", "c"}, R"(a.b({"code":-1,"msg":"e","otherinfo":"o","cardmes":"c"});)"},
        {"cb", {2147483647, "", "", ""},
         R"(cb({"code":2147483647,"msg":"","otherinfo":"","cardmes":""});)"},
        // All three texts leave in UTF-8, from GBK.
        {"cb", {0, "\xD0\xB6\xD4\xD8\xB3\xC9\xB9\xA6", "\xD6\xD0", "\xCE\xC4"},
         "cb({\"code\":0,\"msg\":\"\xE5\x8D\xB8\xE8\xBD\xBD\xE6\x88\x90\xE5\x8A\x9F\","
         "\"otherinfo\":\"\xE4\xB8\xAD\",\"cardmes\":\"\xE6\x96\x87\"});"},
        {"cb", {0, "a\"b", "1|2\\3", "x\r\ny"},
         R"(cb({"code":0,"msg":"a\"b","otherinfo":"1|2\\3","cardmes":"x\r\ny"});)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplyEnvelope(c.callback, c.values), c.expected) << c.callback;
    }
}

}  // namespace
}  // namespace varnelle
