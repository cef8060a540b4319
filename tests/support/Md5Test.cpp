/*
 * Checks Md5 against known pairs of input and digest, with Hex turning the sixteen bytes into
 * readable text.
 */
#include "support/Md5.h"

#include <gtest/gtest.h>

#include <string>

using namespace varnelle;

namespace {

std::string Hex(const std::array<std::uint8_t, 16>& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        // The high half comes first, so 0xd4 gives "d4"; lower case matches the table.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(Md5, TestSuiteOfTheRfc) {
    // The 62-byte input fits one 64-byte block, but its padding (at least 9 bytes) needs a second;
    // the 80-byte input itself crosses the block boundary.
    const struct {
        std::string input;
        const char* digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"},  // the length counts, not a terminator
    };
    for (const auto& row : rows) EXPECT_EQ(Hex(Md5(row.input)), row.digest) << '"' << row.input << '"';
}

}  // namespace
