/*
 * Checks the exact start address that ComposeStartAddress builds: the given URL, then a query
 * holding user number, serial, a constant lty=1 and the port. Each row pins a full result, so a
 * change in parameter order or in the set of encoded bytes shows up at once.
 */
#include "app/StartAddress.h"

#include <gtest/gtest.h>

namespace varnelle {
namespace {

TEST(StartAddressTest, EncodesOnlyWhatWouldChangeTheAddressStructure) {
    struct Case {
        std::string cliUrl, userNo, serial;
        int port;
        std::string address;
    };
    // The user number "a&port=1" yields "a%26port=1", so it cannot start a parameter of its own.
    const Case cases[] = {
        {"http://h/app", "U01", "AB", 5833, "http://h/app?usr=U01&clisn=AB&lty=1&port=5833"},
        {"http://h/app", "x#frag", "AB", 5833, "http://h/app?usr=x%23frag&clisn=AB&lty=1&port=5833"},
        {"http://h/app", "a&port=1?b c%41", "AB", 5833,
         "http://h/app?usr=a%26port=1%3Fb%20c%2541&clisn=AB&lty=1&port=5833"},
        // Every other byte as it is: the local code page's, "+", "=", "/" and the URL itself.
        {"http://h/p?x=1", "\xD5\xC5+=/;", "AB", 0, "http://h/p?x=1?usr=\xD5\xC5+=/;&clisn=AB&lty=1&port=0"},
        {"file:///a b/index.html", "", "", -1, "file:///a b/index.html?usr=&clisn=&lty=1&port=-1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComposeStartAddress(c.cliUrl, c.userNo, c.serial, c.port), c.address) << c.userNo;
    }
}

}  // namespace
}  // namespace varnelle
