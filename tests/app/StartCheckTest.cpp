/*
 * Tests two start-up checks: recognising an engine subprocess by its arguments, and listing the
 * engine files that cannot be found. For the second, the fixture lays out a complete installation
 * in a temporary directory; the tests then remove files, fill the program folder or set overrides,
 * and compare the list MissingFiles makes from RequiredEngineFiles. The order of that list is part
 * of what is checked: helper process, resource packs, locale.
 */
#include "app/StartCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../testing/TempDir.h"

namespace varnelle {
namespace {

namespace fs = std::filesystem;

TEST(StartCheck, RecognisesEngineSubprocesses) {
    struct Row {
        std::vector<const char*> args;
        bool subprocess;
    };
    // An argument counts when it begins with "--type=", in either letter case and at any position
    // after the first. An empty value still counts; the bare "--type" does not.
    const std::vector<Row> rows = {
        {{"varnelle"}, false},
        {{"varnelle", "--type=renderer"}, true},
        {{"varnelle", "--lang=zh-CN", "--TYPE=gpu-process"}, true},
        {{"varnelle", "--type="}, true},
        {{"varnelle", "--type"}, false},
        {{"varnelle", "x--type=renderer"}, false},
        {{"--type=renderer"}, false},  // the program's own name is no argument
    };
    for (const Row& row : rows) {
        // The function takes main's kind of argument vector, hence the cast. The strings are
        // literals, so the function must only read them.
        std::vector<char*> argv;
        for (const char* a : row.args) argv.push_back(const_cast<char*>(a));
        SCOPED_TRACE(row.args.back());
        EXPECT_EQ(IsEngineSubprocess(static_cast<int>(argv.size()), argv.data()), row.subprocess);
    }
}

class EngineFilesTest : public ::testing::Test {
protected:
    // A toolkit installation laid out as Debian's, with every runtime file present.
    void SetUp() override {
        Put("libexec/QtWebEngineProcess");
        for (const char* pak : {"qtwebengine_resources.pak", "qtwebengine_resources_100p.pak",
                                "qtwebengine_resources_200p.pak",
                                "qtwebengine_devtools_resources.pak"})
            Put(std::string("data/resources/") + pak);
        // A second locale is present so that a check satisfied by just any locale file would fail
        // the row that removes zh-CN.
        Put("translations/qtwebengine_locales/zh-CN.pak");
        Put("translations/qtwebengine_locales/en-US.pak");
        // The program folder starts out empty, so the fallback finds nothing until a test puts
        // files there.
        fs::create_directories(tmp.path() / "app");
        folders.libraryExecutables = (tmp.path() / "libexec").string();
        folders.data = (tmp.path() / "data").string();
        folders.translations = (tmp.path() / "translations").string();
        folders.applicationDir = (tmp.path() / "app").string();
    }
    void Put(const std::string& rel) {
        fs::create_directories((tmp.path() / rel).parent_path());
        testing::WriteFile(tmp.path() / rel, "x");
    }
    std::string P(const std::string& rel) const { return (tmp.path() / rel).string(); }
    std::vector<std::string> Missing() const {
        return MissingFiles(RequiredEngineFiles(folders, {"zh-CN"}));
    }

    testing::TempDir tmp;
    EngineFolders folders;
};

TEST_F(EngineFilesTest, ListsEveryMissingFileInOrder) {
    struct Row {
        std::string name;
        std::vector<std::string> remove;
        std::vector<std::string> missing;
    };
    const std::vector<Row> rows = {
        {"complete", {}, {}},
        {"helper process", {"libexec/QtWebEngineProcess"}, {"libexec/QtWebEngineProcess"}},
        {"the locale alone, with others present",
         {"translations/qtwebengine_locales/zh-CN.pak"},
         {"translations/qtwebengine_locales/zh-CN.pak"}},
        {"two resource packs",
         {"data/resources/qtwebengine_resources.pak",
          "data/resources/qtwebengine_devtools_resources.pak"},
         {"data/resources/qtwebengine_resources.pak",
          "data/resources/qtwebengine_devtools_resources.pak"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Puts back what the previous row removed. The framework has already called it once for
        // the test, and repeating it is harmless: existing folders are accepted and the files are
        // written again.
        SetUp();
        for (const auto& rel : row.remove) fs::remove(tmp.path() / rel);
        std::vector<std::string> expected;
        // A missing file is reported under its place in the toolkit's folders, not under the
        // program folder that was tried as well.
        for (const auto& rel : row.missing) expected.push_back(P(rel));
        EXPECT_EQ(Missing(), expected);
    }
}

// The helper process is looked for directly in the program folder, but the locale in its
// qtwebengine_locales subfolder.
TEST_F(EngineFilesTest, ProgramFolderServesAsFallback) {
    fs::remove(tmp.path() / "libexec/QtWebEngineProcess");
    fs::remove(tmp.path() / "translations/qtwebengine_locales/zh-CN.pak");
    Put("app/QtWebEngineProcess");
    Put("app/qtwebengine_locales/zh-CN.pak");
    EXPECT_TRUE(Missing().empty());
}

TEST_F(EngineFilesTest, AnOverrideIsTheOnlyPlaceLookedAt) {
    fs::create_directories(tmp.path() / "empty");
    // The first two overrides name folders, the third the helper program itself. A locale lies
    // directly in its override folder, without the qtwebengine_locales level.
    folders.resourcesOverride = P("empty");
    folders.localesOverride = P("empty");
    folders.processOverride = P("empty/QtWebEngineProcess");
    const auto missing = Missing();
    // One helper, four resource packs and one locale: all six are missing although the
    // installation built by SetUp is complete, so neither it nor the program folder was consulted.
    ASSERT_EQ(missing.size(), 6u);
    EXPECT_EQ(missing.front(), P("empty/QtWebEngineProcess"));
    EXPECT_EQ(missing.back(), P("empty/zh-CN.pak"));
}

// With every folder empty the names come back bare, with no leading separator that would point at
// the root directory.
TEST(StartCheck, NoFoldersAtAllNamesEachFile) {
    const auto missing = MissingFiles(RequiredEngineFiles(EngineFolders{}, {"zh-CN"}));
    EXPECT_EQ(missing, (std::vector<std::string>{
                           "QtWebEngineProcess", "qtwebengine_resources.pak",
                           "qtwebengine_resources_100p.pak", "qtwebengine_resources_200p.pak",
                           "qtwebengine_devtools_resources.pak", "zh-CN.pak"}));
}

}  // namespace
}  // namespace varnelle
