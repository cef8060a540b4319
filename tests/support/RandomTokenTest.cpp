/*
 * Checks that 1000 tokens from NewRandomToken each have 32 lower-case hex digits and that none
 * repeats, which a refused insert into the set would reveal.
 */
#include "support/RandomToken.h"

#include <gtest/gtest.h>

#include <set>

namespace varnelle {
namespace {

TEST(RandomTokenTest, ThirtyTwoHexDigitsNeverTheSameTwice) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string token = NewRandomToken();
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        EXPECT_TRUE(seen.insert(token).second) << token;
    }
}

}  // namespace
}  // namespace varnelle
