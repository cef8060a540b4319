/*
 * Checks how GetMacAddress turns a series of adapter replies into address text and how
 * GetClientSerial digests that text with a salt. Most tests script a FakeNetbios, pass it in, and
 * compare the result or the fake's record of calls with fixed text. The serial tests also call the
 * version without arguments, and the last test looks at the built-in salt itself.
 */
#include "support/HardSn.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace varnelle;

namespace {

using Address = std::array<std::uint8_t, 6>;

// A scripted adapter list: each LANA answers its status request with a code, and writes its
// address into the buffer or (nothing) leaves the buffer as it is.
class FakeNetbios : public INetbios {
public:
    struct Lana {
        std::uint8_t number;
        std::uint8_t code;
        std::optional<Address> writes;
    };
    explicit FakeNetbios(std::vector<Lana> lanas) : lanas_(std::move(lanas)) {}

    std::vector<std::uint8_t> EnumerateLanas() override {
        calls += "E ";
        std::vector<std::uint8_t> numbers;
        for (const Lana& l : lanas_) numbers.push_back(l.number);
        return numbers;
    }
    std::uint8_t Reset(std::uint8_t lana) override {
        calls += "R" + std::to_string(lana) + " ";
        // Resets report a nonzero code here, yet the tests still expect addresses, so a failed
        // reset must not stop the status request that follows.
        return 0x23;
    }
    std::uint8_t AdapterStatus(std::uint8_t lana, AdapterStatusBuffer& buffer) override {
        calls += "S" + std::to_string(lana) + " ";
        for (const Lana& l : lanas_) {
            if (l.number != lana) continue;
            // Six bytes at most are replaced, and none when writes is empty. Whatever the caller's
            // buffer held then stays, which the rows about zeros and repeats depend on.
            if (l.writes) std::copy(l.writes->begin(), l.writes->end(), buffer.begin());
            return l.code;
        }
        return 0x23;
    }

    std::string calls;

private:
    std::vector<Lana> lanas_;
};

const Address kA{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const Address kB{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45};
// 0x00 and 0x09 need a leading zero in the text, and 0xFF and 0x80 would go wrong if handled as
// signed values.
const Address kC{0xFF, 0x00, 0x10, 0x80, 0x7F, 0x09};
const std::string kTextA = "00-1A-2B-3C-4D-5E";
const std::string kTextB = "AB-CD-EF-01-23-45";
const std::string kTextC = "FF-00-10-80-7F-09";
const std::string kZeros = "00-00-00-00-00-00";

// A status of 0 restarts the text with that address; another code appends to it. With codes 0x34,
// 0, 0x34 and addresses A, B, C the text goes A, then B, then BC. The buffer starts as zeros and
// is kept between requests, so a request that writes nothing contributes the previous bytes.
TEST(GetMacAddress, FollowsTheReturnCodesAndTheSharedBuffer) {
    const struct {
        const char* name;
        std::vector<FakeNetbios::Lana> lanas;
        std::string expected;
    } rows[] = {
        {"one adapter", {{0, 0, kA}}, kTextA},
        {"one adapter, failing request that writes", {{0, 0x34, kB}}, kTextB},
        {"no LANA", {}, ""},
        {"two, both 0: the second alone", {{0, 0, kA}, {1, 0, kB}}, kTextB},
        {"first 0, second not: both", {{0, 0, kA}, {1, 0x34, kB}}, kTextA + kTextB},
        {"both not 0: both", {{0, 0x34, kA}, {1, 0x21, kB}}, kTextA + kTextB},
        {"failing first leaves zeros", {{0, 0x23, std::nullopt}}, kZeros},
        {"failing first leaves zeros, then more", {{0, 0x23, std::nullopt}, {1, 0x34, kB}}, kZeros + kTextB},
        {"failing later repeats the previous", {{0, 0, kA}, {1, 0x23, std::nullopt}}, kTextA + kTextA},
        {"0 without writing restarts with the previous bytes", {{0, 0x34, kA}, {1, 0, std::nullopt}}, kTextA},
        {"run from the last 0", {{0, 0x34, kA}, {1, 0, kB}, {2, 0x34, kC}}, kTextB + kTextC},
        {"last 0 wins over earlier runs", {{0, 0, kA}, {1, 0x34, kB}, {2, 0, kC}}, kTextC},
    };
    for (const auto& row : rows) {
        FakeNetbios netbios(row.lanas);
        EXPECT_EQ(GetMacAddress(netbios), row.expected) << row.name;
    }
}

TEST(GetMacAddress, ResetsEachLanaTwiceThenAsksItsStatus) {
    // LANA 3 comes before 0 to show that the listed order is followed, not the numeric one.
    FakeNetbios netbios({{3, 0, kA}, {0, 0x34, kB}});
    EXPECT_EQ(GetMacAddress(netbios), kTextA + kTextB);
    EXPECT_EQ(netbios.calls, "E R3 R3 S3 R0 R0 S0 ");
}

TEST(GetClientSerial, Md5OfTheAddressAndTheSalt) {
    const std::string salt = "TestSalt0123456789ABCDEF";
    FakeNetbios one({{0, 0, kA}});
    EXPECT_EQ(GetClientSerial(one, salt), "A0067A8F2139E93FC4A105E38F75B4A3");
    // Without a LANA the address text is empty, so this serial is the digest of the salt alone.
    FakeNetbios none({});
    EXPECT_EQ(GetClientSerial(none, salt), "7C93E575F9D85C9EC3EC7859C563030C");
}

TEST(GetClientSerial, ThirtyTwoUpperCaseHexDigitsEveryTime) {
    const std::regex serialShape("[0-9A-F]{32}");
    for (const std::vector<FakeNetbios::Lana>& lanas :
         {std::vector<FakeNetbios::Lana>{}, {{0, 0, kB}}, {{0, 0x34, kB}, {1, 0x34, kC}}}) {
        FakeNetbios first(lanas);
        // A second fake with the same script shows that the serial depends on the replies and not
        // on state left in the first one.
        FakeNetbios second(lanas);
        const std::string serial = GetClientSerial(first);
        EXPECT_TRUE(std::regex_match(serial, serialShape)) << serial;
        EXPECT_EQ(GetClientSerial(second), serial);
    }
    const std::string machine = GetClientSerial();
    EXPECT_TRUE(std::regex_match(machine, serialShape)) << machine;
    EXPECT_EQ(GetClientSerial(), machine);
}

TEST(SerialSalt, IsTheWholeBuildSetting) {
    // A salt mangled on its way from the build (quotes, '#', '$' or ';' taken as syntax) comes out
    // shorter or with blanks.
    const std::string_view salt = SerialSalt();
    EXPECT_EQ(salt.size(), 24u) << salt;
    // This range is printable ASCII without the space, so blanks, control characters and bytes
    // above 0x7E fail.
    for (char c : salt) EXPECT_TRUE(c >= '!' && c <= '~') << salt;
}

}  // namespace
