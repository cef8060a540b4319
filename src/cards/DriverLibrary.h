#pragma once
// A loaded card-reader driver library (Linux binding), and the text conversions at its boundary.
#include <memory>
#include <string>

#include "cards/ElecBinding.h"
#include "cards/YhBinding.h"

namespace varnelle {

class DriverLibrary {
public:
    // Loads fileName from directory (empty: the executable's), or from the system library path
    // when it is not there. Throws CardError naming the reader and the file that failed.
    static std::shared_ptr<DriverLibrary> Load(const std::string& fileName, const std::string& readerName,
                                               const std::string& directory = {});
    // Where Load looks first: directory (empty: the executable's) + fileName.
    static std::string BesidePath(const std::string& fileName, const std::string& directory = {});
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // The exported function; throws CardError when the library lacks it.
    void* Symbol(const char* name) const;
    const std::string& Path() const { return path_; }

private:
    DriverLibrary(void* handle, std::string path, std::string readerName);
    void* handle_;
    std::string path_;
    std::string readerName_;
};

// A symbol cast to its function type.
template <typename Fn>
Fn DriverFunction(const DriverLibrary& library, const char* name) {
    return reinterpret_cast<Fn>(library.Symbol(name));
}

// A driver's UTF-8 text in the local code page (ill-formed bytes become "?"); null gives "".
std::string DriverTextToLocal(const char* utf8);

// A text the driver allocated, handed back to the driver's own free function.
class DriverText {
public:
    using FreeFn = void (*)(char*);
    explicit DriverText(FreeFn freeText) : free_(freeText) {}
    ~DriverText() { free_(text_); }
    DriverText(const DriverText&) = delete;
    DriverText& operator=(const DriverText&) = delete;
    char** out() { return &text_; }
    std::string Local() const { return DriverTextToLocal(text_); }
    bool empty() const { return text_ == nullptr || *text_ == '\0'; }

private:
    FreeFn free_;
    char* text_ = nullptr;
};

// True when the ELF file at path exports a defined dynamic symbol of that name; read without
// loading the file (false when it cannot be read or is no ELF file of this machine's class).
bool ExportsSymbol(const std::string& path, const char* name);

// Throws CardError for a failed status: the driver's own message, or which operation failed.
void CheckDriverStatus(int status, const DriverText& error, const char* reader, const char* operation);
// A local-code-page text as the driver takes it.
std::string LocalToDriverText(const std::string& local);

// The in-process bindings over the driver libraries: each call of the factory creates one instance
// (reader A) or one wrapper (reader B); the library is looked for in directory (empty: the
// executable's), then on the system library path.
ElecFactory MakeElecLibraryFactory(std::string directory = {});
YhFactory MakeYhLibraryFactory(std::string directory = {});

}  // namespace varnelle
