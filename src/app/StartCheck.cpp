/*
 * Recognises engine subprocesses by their arguments and checks that the engine's files are on
 * disk. RequiredEngineFiles turns the folders into a list of files, each with its candidate paths
 * in search order, without touching the disk; MissingFiles then tests those paths and returns one
 * line of text for each file found nowhere.
 */
#include "app/StartCheck.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "app/ProcessPlatform.h"

namespace varnelle {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return (std::filesystem::path(dir) / name).string();
}

// The override alone when given, else the usual places in the engine's order.
std::vector<std::string> Places(const std::string& override_, std::vector<std::string> usual) {
    if (!override_.empty()) return {override_};
    // Callers pass an unknown folder as an empty string; left in, it would turn into a path
    // relative to the working directory.
    usual.erase(std::remove(usual.begin(), usual.end(), std::string()), usual.end());
    return usual;
}

}  // namespace

bool IsEngineSubprocess(int argc, char** argv) {
    constexpr std::string_view prefix = "--type=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        // Shorter arguments are skipped because std::equal reads as many characters as the prefix
        // has.
        if (arg.size() < prefix.size()) continue;
        bool same = std::equal(prefix.begin(), prefix.end(), arg.begin(), [](char a, char b) {
            // Only the argument is lowered, as the prefix is already lower case, so "--TYPE=x"
            // matches. The cast is needed because tolower is undefined for negative char values.
            return a == std::tolower(static_cast<unsigned char>(b));
        });
        if (same) return true;
    }
    return false;
}

std::vector<RequiredFile> RequiredEngineFiles(const EngineFolders& f,
                                              const std::vector<std::string>& locales) {
    std::vector<RequiredFile> files;

    RequiredFile process{kEngineProcessFile, {}};
    if (!f.processOverride.empty()) {
        // This override names the program file itself, so no file name is joined to it, unlike the
        // two folder overrides below.
        process.candidates = {f.processOverride};
    } else {
        for (const std::string& dir : {f.libraryExecutables, f.applicationDir})
            if (!dir.empty()) process.candidates.push_back(Join(dir, kEngineProcessFile));
    }
    files.push_back(process);

    // With data "/d" and application folder "/a", each pak is looked for in "/d/resources" and
    // then in "/a".
    const auto resourceDirs =
        Places(f.resourcesOverride,
               {f.data.empty() ? std::string() : Join(f.data, "resources"), f.applicationDir});
    for (const char* pak : {"qtwebengine_resources.pak", "qtwebengine_resources_100p.pak",
                            "qtwebengine_resources_200p.pak",
                            "qtwebengine_devtools_resources.pak"}) {
        RequiredFile file{pak, {}};
        for (const std::string& dir : resourceDirs) file.candidates.push_back(Join(dir, pak));
        files.push_back(file);
    }

    // The qtwebengine_locales subfolder is added to the usual places only; an override is taken as
    // the locale folder itself.
    const auto localeDirs = Places(
        f.localesOverride,
        {f.translations.empty() ? std::string() : Join(f.translations, "qtwebengine_locales"),
         f.applicationDir.empty() ? std::string() : Join(f.applicationDir, "qtwebengine_locales")});
    for (const std::string& locale : locales) {
        RequiredFile file{locale + ".pak", {}};
        for (const std::string& dir : localeDirs) file.candidates.push_back(Join(dir, locale + ".pak"));
        files.push_back(file);
    }
    return files;
}

std::vector<std::string> MissingFiles(const std::vector<RequiredFile>& files) {
    std::vector<std::string> missing;
    for (const RequiredFile& file : files) {
        bool found = std::any_of(file.candidates.begin(), file.candidates.end(),
                                 [](const std::string& p) {
                                     // With an error code, a path that cannot be examined counts
                                     // as not found instead of throwing.
                                     std::error_code ec;
                                     return std::filesystem::is_regular_file(p, ec);
                                 });
        // A file with no candidates is also missing, and only its bare name can be reported.
        if (!found) missing.push_back(file.candidates.empty() ? file.name : file.candidates.front());
    }
    return missing;
}

}  // namespace varnelle
