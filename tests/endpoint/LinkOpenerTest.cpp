/*
 * Runs OpenLink() against shell scripts named in VARNELLE_LINK_OPENER and judges it by the files
 * those scripts leave in a temporary directory. Nothing OpenLink() returns is looked at, so the
 * tests poll for the files for a bounded time. One test checks the text that reaches the opener,
 * the other the limit on openers running together. The environment variable, the local code page
 * and the executable directory outlive a test's scope, so each test resets what it set before it
 * ends.
 */
#include "support/LinkOpener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "support/Log.h"
#include "testing/TempDir.h"

namespace varnelle {
namespace {

// The opener is replaced by a script that records how many arguments it got and the first one.
TEST(LinkOpenerTest, PassesTheLinkAsOneUnchangedArgument) {
    testing::TempDir dir;
    const auto script = dir.path() / "opener";
    const auto record = dir.path() / "record";
    // The script writes to a ".tmp" name and then renames it, so the polling loop can never see a
    // record that exists but is only half written.
    testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"" + record.string() +
                                   ".tmp\" && mv \"" + record.string() + ".tmp\" \"" + record.string() +
                                   "\"\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("VARNELLE_LINK_OPENER", script.c_str(), 1);

    // The link is given in the local code page (GBK here) and reaches the opener in UTF-8.
    SetLocalCodePageForTesting("GBK");
    struct Case {
        std::string given, received;
    };
    // Quotes, backquotes, a semicolon and "$(id)" would run commands or split the text if a shell
    // parsed the link, and "-n" could be taken for an option. Each must arrive as plain text.
    const Case cases[] = {
        {"tencent://message/?uin=123&Site=\xD7\xC9\xD1\xAF&Menu=yes",
         "tencent://message/?uin=123&Site=咨询&Menu=yes"},
        {"x'; touch " + (dir.path() / "pwned").string() + "; echo '$(id) `id` | > < * \" \\ \t\n",
         "x'; touch " + (dir.path() / "pwned").string() + "; echo '$(id) `id` | > < * \" \\ \t\n"},
        {"-n", "-n"},
    };
    for (const Case& c : cases) {
        // Without this the loop below would find the previous case's record at once and compare
        // the wrong link.
        std::filesystem::remove(record);
        OpenLink(c.given);
        for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The leading "1" is the script's argument count; a link split at its blanks would give a
        // higher number.
        EXPECT_EQ(testing::ReadFile(record), "1\n" + c.received);
    }
    SetLocalCodePageForTesting("");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
    ::unsetenv("VARNELLE_LINK_OPENER");
}

size_t FilesStartingWith(const std::filesystem::path& dir, const std::string& prefix) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

// Polls every 10 ms, so the default 500 tries wait about 5 seconds. The condition is tested once
// more after the last sleep, so a change during that sleep still counts.
bool WaitFor(const std::function<bool()>& done, int tries = 500) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Openers that stay until released: links beyond the limit are not opened and are logged, and a
// slot is free again once its opener has ended.
TEST(LinkOpenerTest, AtMostAFewOpenersRunAtOnce) {
    testing::TempDir dir;
    SetExecutableDirectoryForTesting(dir.dir());
    const auto script = dir.path() / "opener";
    const std::string d = dir.path().string();
    // Each run is counted by its own process id in the file name. The loop gives up after 1000
    // rounds, so a failed test leaves no opener waiting forever.
    testing::WriteFile(script, "#!/bin/sh\ntouch \"" + d +
                                   "/started.$$\"\n"
                                   "i=0; while [ ! -e \"" +
                                   d +
                                   "/release\" ] && [ $i -lt 1000 ]; do "
                                   "sleep 0.01; i=$((i+1)); done\ntouch \"" +
                                   d + "/ended.$$\"\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("VARNELLE_LINK_OPENER", script.c_str(), 1);
    const auto started = [&] { return FilesStartingWith(dir.path(), "started."); };
    const auto log = [&] {
        const auto logDir = dir.path() / "Log";
        if (!std::filesystem::exists(logDir)) return std::string();
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(logDir)) all += testing::ReadFile(e.path());
        return all;
    };
    const std::string refusal =
        "qq - link not opened: " + std::to_string(kMaxLinkOpeners) + " link openers are still running\r\n";

    for (int i = 0; i < kMaxLinkOpeners + 3; ++i) OpenLink("https://example.invalid/" + std::to_string(i));
    EXPECT_TRUE(WaitFor([&] { return started() == static_cast<size_t>(kMaxLinkOpeners); }));
    // Reaching the limit does not show that it holds: the pause gives a surplus opener time to
    // appear before the second count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(started(), static_cast<size_t>(kMaxLinkOpeners));
    std::string text = log();
    size_t refusals = 0;
    for (size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) ++refusals;
    EXPECT_EQ(refusals, 3u) << text;

    testing::WriteFile(dir.path() / "release", "");
    const auto ended = [&] { return FilesStartingWith(dir.path(), "ended."); };
    EXPECT_TRUE(WaitFor([&] { return ended() == static_cast<size_t>(kMaxLinkOpeners); }));
    // Once the openers have ended (and been reaped), a new link is opened again.
    bool reopened = false;
    // A slot may be freed a little after the "ended" file appears, so a refused link is tried
    // again, for up to 50 rounds of about 200 ms each.
    for (int i = 0; i < 50 && !reopened; ++i) {
        OpenLink("https://example.invalid/again");
        reopened = WaitFor([&] { return started() > static_cast<size_t>(kMaxLinkOpeners); }, 20);
    }
    EXPECT_TRUE(reopened);
    // Lets the last scripts finish their writes before the temporary directory goes out of scope.
    EXPECT_TRUE(WaitFor([&] { return ended() == started(); }));
    ::unsetenv("VARNELLE_LINK_OPENER");
    SetExecutableDirectoryForTesting("");
}

}  // namespace
}  // namespace varnelle
