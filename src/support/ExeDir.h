#pragma once
#include <string>

namespace varnelle {

// The directory of the running executable, with its trailing path separator.
// Every path of the client is built from it, never from the working directory.
std::string ExecutableDirectory();

// Test seam: makes ExecutableDirectory() return dir (which must end in a separator).
// An empty text restores the real directory.
void SetExecutableDirectoryForTesting(std::string dir);

}  // namespace varnelle
