#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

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

std::string DriverLibrary::BesidePath(const std::string& fileName, const std::string& directory) {
    return (directory.empty() ? ExecutableDirectory() : directory) + fileName;
}

std::shared_ptr<DriverLibrary> DriverLibrary::Load(const std::string& fileName, const std::string& readerName,
                                                   const std::string& directory) {
    // Beside the executable first, so a driver shipped with the client wins over one installed on
    // the system; then the loader's own search path.
    const std::string beside = BesidePath(fileName, directory);
    const bool isBeside = IsFile(beside);
    const std::string path = isBeside ? beside : fileName;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const std::string where =
            isBeside ? beside + " is not available ("
                     : fileName + " is not available: neither beside the executable (" + beside +
                           ") nor on the library path (";
        throw CardError(readerName + ": driver " + where + LastLoaderError() + ")");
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

bool ExportsSymbol(const std::string& path, const char* name) {
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = [&](uint64_t offset, uint64_t size) {
        return offset <= image.size() && size <= image.size() - offset;
    };
    if (!at(0, sizeof(ElfW(Ehdr)))) return false;
    ElfW(Ehdr) header;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_shentsize != sizeof(ElfW(Shdr)) || !at(header.e_shoff, uint64_t{header.e_shnum} * sizeof(ElfW(Shdr)))) {
        return false;
    }
    const auto section = [&](size_t i) {
        ElfW(Shdr) s;
        std::memcpy(&s, image.data() + header.e_shoff + i * sizeof s, sizeof s);
        return s;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const ElfW(Shdr) symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= header.e_shnum || symbols.sh_entsize != sizeof(ElfW(Sym)) ||
            !at(symbols.sh_offset, symbols.sh_size)) {
            continue;
        }
        const ElfW(Shdr) strings = section(symbols.sh_link);
        if (!at(strings.sh_offset, strings.sh_size)) continue;
        const std::string_view table(image.data() + strings.sh_offset, strings.sh_size);
        for (uint64_t k = 0; k < symbols.sh_size / sizeof(ElfW(Sym)); ++k) {
            ElfW(Sym) symbol;
            std::memcpy(&symbol, image.data() + symbols.sh_offset + k * sizeof symbol, sizeof symbol);
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= table.size()) continue;
            const std::string_view rest = table.substr(symbol.st_name);
            if (rest.substr(0, rest.find('\0')) == name) return true;
        }
    }
    return false;
}

void CheckDriverStatus(int status, const DriverText& error, const char* reader, const char* operation) {
    if (status == VARNELLE_DRIVER_OK) return;
    if (!error.empty()) throw CardError(error.Local());
    throw CardError(std::string(reader) + ": " + operation + " failed");
}

}  // namespace varnelle
