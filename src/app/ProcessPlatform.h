#pragma once
// What the process entry needs of the operating system beside the toolkit, one file per platform
// (ProcessPlatformPosix.cpp, ProcessPlatformWin.cpp).
#include <string>

namespace varnelle {

// True when the process runs as the superuser (root). Never on Windows: there the engine's sandbox
// runs under an administrator too.
bool RunsAsSuperuser();

// Sets an environment variable of this process, replacing any value it had.
void SetProcessEnvironment(const char* name, const std::string& value);

// The file name of the engine's helper program in its folder.
extern const char* const kEngineProcessFile;

}  // namespace varnelle
