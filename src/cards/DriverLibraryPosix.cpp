/*
 * Loads a driver library, finds its functions, converts its texts, and can tell from the file
 * alone whether a symbol is exported. Load prefers the file at BesidePath and otherwise leaves the
 * search to dlopen. The DriverLibrary object owns the handle, so a pointer from Symbol must not be
 * used after that object is gone. Failures to load, to find a function or to complete a driver
 * operation become CardError, while ExportsSymbol answers false for a file it cannot use.
 */
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "cards/DriverLibrary.h"
#include "cards/driver/varnelle_driver_common.h"
#include "cards/ElecBinding.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"

namespace varnelle {

namespace {
bool IsFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts and a directory does not.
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
        // The lead byte gives the expected length. A stray continuation byte keeps length 1 and
        // fails the check below.
        size_t len = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (i + len <= text.size() && IsWellFormedUtf8(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // Skips one byte only, so valid text after a broken sequence survives: 41 C3 28
            // becomes "A?(".
            out += '?';
            ++i;
        }
    }
    return out;
}
}  // namespace

std::string DriverLibrary::BesidePath(const std::string& fileName, const std::string& directory) {
    // No separator is added, so directory has to end with one.
    return (directory.empty() ? ExecutableDirectory() : directory) + fileName;
}

std::shared_ptr<DriverLibrary> DriverLibrary::Load(const std::string& fileName, const std::string& readerName,
                                                   const std::string& directory) {
    // Beside the executable first, so a driver shipped with the client wins over one installed on
    // the system; then the loader's own search path.
    const std::string beside = BesidePath(fileName, directory);
    const bool isBeside = IsFile(beside);
    // A bare file name, without a slash, is what makes dlopen use its search path.
    const std::string path = isBeside ? beside : fileName;
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a card command;
    // RTLD_LOCAL keeps one driver's symbols from serving another library.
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
    // The repaired copy is a temporary that lasts until this condition has been evaluated, long
    // enough for the conversion that reads it.
    if (LocalCodePage().FromUtf8(IsWellFormedUtf8(text) ? text : RepairUtf8(text), local)) return local;
    return {};
}

std::string LocalToDriverText(const std::string& local) { return LocalToUtf8(local); }

bool ExportsSymbol(const std::string& path, const char* name) {
    // Only the header, the section table and the dynamic symbols are read: this runs at every
    // creation of an instance.
    std::ifstream in(path, std::ios::binary);
    const auto read = [&](uint64_t offset, void* to, uint64_t size) {
        // A read past the end leaves the stream failed; without clearing it, each later read would
        // fail too.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(to), static_cast<std::streamsize>(size));
        return in.good();
    };
    // Bounds what a size field in the file can make this function allocate: 16 MiB for each table.
    constexpr uint64_t kMaxTable = 16u << 20;
    ElfW(Ehdr) header;
    // The ElfW types have this process's word size, so a file of the other class would be misread.
    if (!read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_shentsize != sizeof(ElfW(Shdr))) {
        return false;
    }
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (!read(header.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr)))) return false;
    for (const ElfW(Shdr)& symbols : sections) {
        // sh_link is the index of the string table that holds these symbols' names, so it is
        // checked before it is used.
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= sections.size() ||
            symbols.sh_entsize != sizeof(ElfW(Sym)) || symbols.sh_size > kMaxTable) {
            continue;
        }
        const ElfW(Shdr)& strings = sections[symbols.sh_link];
        if (strings.sh_size > kMaxTable) continue;
        // A 64-bit symbol entry takes 24 bytes, so a section of 240 bytes gives 10 entries.
        std::vector<ElfW(Sym)> table(symbols.sh_size / sizeof(ElfW(Sym)));
        std::string names(strings.sh_size, '\0');
        if (!read(symbols.sh_offset, table.data(), table.size() * sizeof(ElfW(Sym))) ||
            !read(strings.sh_offset, names.data(), names.size())) {
            continue;
        }
        for (const ElfW(Sym)& symbol : table) {
            // Undefined symbols are imports, not exports. st_name is an offset into names, whose
            // own terminator stops strcmp even if the table lacks a final zero.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= names.size()) continue;
            if (std::strcmp(names.c_str() + symbol.st_name, name) == 0) return true;
        }
    }
    return false;
}

void CheckDriverStatus(int status, const DriverText& error, const char* reader, const char* operation) {
    if (status == VARNELLE_DRIVER_OK) return;
    // The driver's message is used alone; the reader and operation are named only when it gave
    // none.
    if (!error.empty()) throw CardError(error.Local());
    throw CardError(std::string(reader) + ": " + operation + " failed");
}

}  // namespace varnelle
