/*
 * Finds the executable's directory through the /proc/self/exe link, falling back to "./" when that
 * cannot be read.
 */
#include <unistd.h>

#include <string>
#include <vector>

namespace varnelle {

std::string PlatformExecutableDirectory() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return "./";
    // readlink() adds no terminating NUL, so the length comes from n.
    std::string path(buf.data(), static_cast<size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "./";
    return path.substr(0, slash + 1);
}

}  // namespace varnelle
