/*
 * Checks UTF-8 and converts text between UTF-8 and the local code page. The two wrappers go
 * through LocalCodePage(), which prefers a page set for testing and otherwise builds the system's
 * page once and keeps it.
 */
#include "support/CodePage.h"

#include <mutex>

namespace varnelle {

std::unique_ptr<CodePage> MakeSystemCodePage();  // CodePageIconv.cpp / CodePageWin.cpp

namespace {
std::mutex pageLock;
std::unique_ptr<CodePage>& TestPage() {
    static std::unique_ptr<CodePage> page;
    return page;
}
}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        // The second byte's range narrows for some lead bytes, which is enough to shut out bad
        // code points: E0 80 80 is overlong and fails against A0, ED A0 80 is the surrogate U+D800
        // and fails against 9F, F4 90 lies above U+10FFFF and fails against 8F.
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            const unsigned low = k == 1 ? lo : 0x80;
            const unsigned high = k == 1 ? hi : 0xBF;
            if (b < low || b > high) return false;
        }
        i += len;
    }
    return true;
}

const CodePage& LocalCodePage() {
    {
        std::lock_guard<std::mutex> guard(pageLock);
        if (TestPage()) return *TestPage();
    }
    static const std::unique_ptr<CodePage> system = MakeSystemCodePage();
    return *system;
}

void SetLocalCodePageForTesting(const std::string& name) {
    std::lock_guard<std::mutex> guard(pageLock);
    // A name MakeCodePage() does not know gives null too, which also brings back the system's
    // page.
    TestPage() = name.empty() ? nullptr : MakeCodePage(name);
}

std::string Utf8ToLocal(std::string_view utf8) {
    std::string out;
    LocalCodePage().FromUtf8(utf8, out);
    return out;
}

std::string LocalToUtf8(std::string_view local) { return LocalCodePage().ToUtf8(local); }

}  // namespace varnelle
