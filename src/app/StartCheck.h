#pragma once
// What must be in place before the browser engine may start, and how a process started for the
// engine's own work is recognised. No toolkit here: the folders come from the caller.
#include <string>
#include <vector>

namespace varnelle {

// True when an argument begins with "--type=" (any letter case): the engine's own subprocess.
bool IsEngineSubprocess(int argc, char** argv);

// One file the engine needs, and the places where it may be. It is present when it is in one.
struct RequiredFile {
    std::string name;
    std::vector<std::string> candidates;
};

// Where the engine looks for its files. Each override, when not empty, is the only place the
// engine looks (so the check and the engine always agree).
struct EngineFolders {
    std::string processOverride;     // the helper process itself (a file)
    std::string resourcesOverride;   // folder of the .pak resources
    std::string localesOverride;     // folder of the locale files
    std::string libraryExecutables;  // the toolkit's folder of helper programs
    std::string data;                // the toolkit's data folder (resources/ below it)
    std::string translations;        // the toolkit's translations (qtwebengine_locales/ below it)
    std::string applicationDir;      // the program's own folder, looked at last
};

// The helper process, the resource packs and one locale file per entry of locales.
std::vector<RequiredFile> RequiredEngineFiles(const EngineFolders& folders,
                                              const std::vector<std::string>& locales);

// The first candidate of every file that is in none of its places, in order.
std::vector<std::string> MissingFiles(const std::vector<RequiredFile>& files);

}  // namespace varnelle
