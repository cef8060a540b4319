#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace varnelle {

// The system's 8-bit code page in which the client holds its texts (GBK on Chinese terminals).
class CodePage {
public:
    virtual ~CodePage() = default;
    // UTF-8 to the local code page. False (and out empty) when utf8 is not well-formed;
    // a character the code page lacks becomes "?".
    virtual bool FromUtf8(std::string_view utf8, std::string& out) const = 0;
    // The local code page to UTF-8. A byte sequence the code page cannot decode becomes "?".
    virtual std::string ToUtf8(std::string_view local) const = 0;
    virtual std::string Name() const = 0;
};

// The code page of this process: on Linux the codeset of the user's locale (the C/POSIX locale
// counts as UTF-8), on Windows CP_ACP.
const CodePage& LocalCodePage();

// A code page by name ("GBK", "UTF-8", ...); null when the system does not know it.
std::unique_ptr<CodePage> MakeCodePage(const std::string& name);

// Test seam: makes LocalCodePage() return the named code page; an empty name restores the system's.
void SetLocalCodePageForTesting(const std::string& name);

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);

// Convenience wrappers over LocalCodePage().
std::string Utf8ToLocal(std::string_view utf8);  // empty when not well-formed
std::string LocalToUtf8(std::string_view local);

}  // namespace varnelle
