#include <dlfcn.h>
#include <sys/stat.h>

#include "cards/DriverLibrary.h"
#include "cards/driver/varnelle_driver_common.h"
#include "cards/ElecBinding.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"

namespace varnelle {

namespace {
bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

std::string LastLoaderError() {
    const char* e = ::dlerror();
    return e != nullptr ? e : "unknown loader error";
}

// Replaces every byte that does not belong to a well-formed UTF-8 sequence with "?".
std::string RepairUtf8(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (i + len <= text.size() && IsWellFormedUtf8(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}
}  // namespace

std::shared_ptr<DriverLibrary> DriverLibrary::Load(const std::string& fileName, const std::string& readerName) {
    // Beside the executable first, so a driver shipped with the client wins over one installed on
    // the system; then the loader's own search path.
    const std::string beside = ExecutableDirectory() + fileName;
    const std::string path = IsFile(beside) ? beside : fileName;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw CardError(readerName + ": driver " + fileName + " is not available (" + LastLoaderError() + ")");
    }
    return std::shared_ptr<DriverLibrary>(new DriverLibrary(handle, path, readerName));
}

DriverLibrary::DriverLibrary(void* handle, std::string path, std::string readerName)
    : handle_(handle), path_(std::move(path)), readerName_(std::move(readerName)) {}

DriverLibrary::~DriverLibrary() { ::dlclose(handle_); }

void* DriverLibrary::Symbol(const char* name) const {
    ::dlerror();
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr) {
        throw CardError(readerName_ + ": driver " + path_ + " lacks " + name);
    }
    return symbol;
}

std::string DriverTextToLocal(const char* utf8) {
    if (utf8 == nullptr) return {};
    const std::string_view text(utf8);
    std::string local;
    if (LocalCodePage().FromUtf8(IsWellFormedUtf8(text) ? text : RepairUtf8(text), local)) return local;
    return {};
}

std::string LocalToDriverText(const std::string& local) { return LocalToUtf8(local); }

void CheckDriverStatus(int status, const DriverText& error, const char* reader, const char* operation) {
    if (status == VARNELLE_DRIVER_OK) return;
    if (!error.empty()) throw CardError(error.Local());
    throw CardError(std::string(reader) + ": " + operation + " failed");
}

}  // namespace varnelle
