/*
 * Gives the executable's directory, or the override set for testing, which is checked first under
 * a mutex. The platform's answer is worked out once, on the first call without an override, and
 * kept from then on.
 */
#include "support/ExeDir.h"

#include <mutex>

namespace varnelle {

std::string PlatformExecutableDirectory();  // ExeDirPosix.cpp / ExeDirWin.cpp

namespace {
std::mutex overrideLock;
std::string& OverrideDir() {
    static std::string dir;
    return dir;
}
}  // namespace

std::string ExecutableDirectory() {
    {
        std::lock_guard<std::mutex> guard(overrideLock);
        if (!OverrideDir().empty()) return OverrideDir();
    }
    static const std::string dir = PlatformExecutableDirectory();
    return dir;
}

void SetExecutableDirectoryForTesting(std::string dir) {
    std::lock_guard<std::mutex> guard(overrideLock);
    OverrideDir() = std::move(dir);
}

}  // namespace varnelle
