#include "support/LinkOpener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/CodePage.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

// The opener is replaced by a script that records how many arguments it got and the first one.
TEST(LinkOpenerTest, PassesTheLinkAsOneUnchangedArgument) {
    testing::TempDir dir;
    const auto script = dir.path() / "opener";
    const auto record = dir.path() / "record";
    testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"" +
                                   record.string() + ".tmp\" && mv \"" + record.string() +
                                   ".tmp\" \"" + record.string() + "\"\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("VARNELLE_LINK_OPENER", script.c_str(), 1);

    // The link is given in the local code page (GBK here) and reaches the opener in UTF-8.
    SetLocalCodePageForTesting("GBK");
    struct Case {
        std::string given, received;
    };
    const Case cases[] = {
        {"tencent://message/?uin=123&Site=\xD7\xC9\xD1\xAF&Menu=yes", "tencent://message/?uin=123&Site=咨询&Menu=yes"},
        {"x'; touch " + (dir.path() / "pwned").string() + "; echo '$(id) `id` | > < * \" \\ \t\n",
         "x'; touch " + (dir.path() / "pwned").string() + "; echo '$(id) `id` | > < * \" \\ \t\n"},
        {"-n", "-n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(record);
        OpenLink(c.given);
        for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(testing::ReadFile(record), "1\n" + c.received);
    }
    SetLocalCodePageForTesting("");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
    ::unsetenv("VARNELLE_LINK_OPENER");
}

}  // namespace
}  // namespace varnelle
