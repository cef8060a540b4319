#include <windows.h>

#include <string>
#include <vector>

namespace varnelle {

std::string PlatformExecutableDirectory() {
    // Paths beyond MAX_PATH are possible; grow the buffer until the name fits.
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return ".\\";
        if (n < buf.size()) {
            std::string path(buf.data(), n);
            const auto slash = path.find_last_of("\\/");
            if (slash == std::string::npos) return ".\\";
            return path.substr(0, slash + 1);
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace varnelle
