#include "support/ParamLookup.h"

#include <gtest/gtest.h>

namespace varnelle {
namespace {

struct LookupCase {
    std::string text;
    std::string name;
    std::string expected;
};

TEST(GetParamValueTest, FindsTheFirstOccurrenceAndTrimsTheEnds) {
    const LookupCase cases[] = {
        {"callback=cb&td=cyicr&", "td", "cyicr"},
        {"xtd=abc&td=cyicr&", "td", "abc"},          // inside a longer name
        {"callback=ftd=1&td=qq&", "td", "1"},        // inside an earlier value
        {"td=print&td=qq&", "td", "print"},          // the first one wins
        {"a=b=c&", "a", "b=c"},                      // "=" inside the value stays
        {"td=  print &", "td", "print"},             // blanks at both ends go
        {"usr=12 34&", "usr", "12 34"},              // inner blank stays
        {"td=&", "td", ""},
        {"td&", "td", ""},                           // no "=": not found
        {"TD=cyicr&", "td", ""},                     // case-sensitive
        {"td=cyicr", "td", "cyicr"},                 // no closing "&"
        {"", "td", ""},
        {"td=\t\x01x\x1f \r\n&", "td", "x"},         // every code <= 32 is trimmed
        {"td=\xD6\xD0 \xCE\xC4&", "td", "\xD6\xD0 \xCE\xC4"},  // GBK bytes are never trimmed
        {"td=\xA0x\xA0&", "td", "\xA0x\xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetParamValue(c.text, c.name), c.expected) << "text: " << c.text;
    }
}

struct ExtractCase {
    std::string text;
    std::string start;
    char stop;
    std::string expected;
};

TEST(ExtractDelimitedTest, ReturnsTheTextBetweenTokenAndStopMark) {
    const ExtractCase cases[] = {
        {"head<ReadFileParameter>0|AB|CD", "<ReadFileParameter>0|", '|', "AB"},
        {"head<ReadFileParameter>0|", "<ReadFileParameter>0|", '|', ""},
        {"no start token here", "<ReadFileParameter>0|", '|', ""},
        {"a=1&b=2", "a=", '&', "1"},
        {"a=&", "a=", '&', ""},
        {"abc", "", '&', ""},  // an empty token counts as absent
        {"x=1|y=2|", "y=", '|', "2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractDelimited(c.start, c.text, c.stop), c.expected) << "text: " << c.text;
    }
}

}  // namespace
}  // namespace varnelle
