// The local code page on Windows: the system's ANSI code page (CP_ACP), or one given by number.
#include <windows.h>

#include "support/CodePage.h"

namespace varnelle {

namespace {

class WinPage final : public CodePage {
public:
    WinPage(UINT page, std::string name) : page_(page), name_(std::move(name)) {}

    bool FromUtf8(std::string_view utf8, std::string& out) const override {
        out.clear();
        // MB_ERR_INVALID_CHARS alone lets some ill-formed forms through on older systems; the
        // shared strict check decides, and the conversion then only meets well-formed input.
        if (!IsWellFormedUtf8(utf8)) return false;
        if (page_ == CP_UTF8) {
            out.assign(utf8.data(), utf8.size());
            return true;
        }
        out = Narrow(page_, FoldSupplementary(Widen(CP_UTF8, utf8, MB_ERR_INVALID_CHARS)));
        return true;
    }

    std::string ToUtf8(std::string_view local) const override {
        if (local.empty()) return {};
        if (page_ == CP_UTF8 && IsWellFormedUtf8(local)) return std::string(local);
        return Narrow(CP_UTF8, WidenLenient(local));
    }

    std::string Name() const override { return name_; }

private:
    static std::wstring Widen(UINT page, std::string_view in, DWORD flags) {
        const int size = static_cast<int>(in.size());
        const int n = MultiByteToWideChar(page, flags, in.data(), size, nullptr, 0);
        if (n <= 0) return {};
        std::wstring out(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(page, flags, in.data(), size, out.data(), n);
        return out;
    }

    // Local bytes to UTF-16, one "?" for every byte sequence the code page cannot decode (the
    // system would give U+FFFD or a private-use character instead, depending on the page).
    std::wstring WidenLenient(std::string_view local) const {
        std::wstring out;
        size_t i = 0;
        while (i < local.size()) {
            const auto c = static_cast<unsigned char>(local[i]);
            size_t len = 1;
            if (page_ == CP_UTF8) {
                len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            } else if (IsDBCSLeadByteEx(page_, c) && i + 1 < local.size()) {
                len = 2;
            }
            if (i + len > local.size()) len = local.size() - i;
            const std::wstring piece = Widen(page_, local.substr(i, len), MB_ERR_INVALID_CHARS);
            if (!piece.empty()) {
                out += piece;
                i += len;
            } else {
                out += L'?';
                ++i;
            }
        }
        return out;
    }

    // No ANSI code page holds a character beyond the BMP; each is one missing character, so one
    // "?", not one per UTF-16 unit.
    static std::wstring FoldSupplementary(std::wstring wide) {
        std::wstring out;
        out.reserve(wide.size());
        for (size_t i = 0; i < wide.size(); ++i) {
            const wchar_t c = wide[i];
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
                wide[i + 1] <= 0xDFFF) {
                out += L'?';
                ++i;
            } else {
                out += c;
            }
        }
        return out;
    }

    // UTF-16 to the page; characters the page lacks become "?".
    static std::string Narrow(UINT page, const std::wstring& wide) {
        if (wide.empty()) return {};
        const int size = static_cast<int>(wide.size());
        // Best-fit mapping would turn characters into look-alikes; only an exact one will do.
        const DWORD flags = page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
        const char* fallback = page == CP_UTF8 ? nullptr : "?";
        const int n = WideCharToMultiByte(page, flags, wide.data(), size, nullptr, 0, fallback, nullptr);
        if (n <= 0) return {};
        std::string out(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(page, flags, wide.data(), size, out.data(), n, fallback, nullptr);
        return out;
    }

    UINT page_;
    std::string name_;
};

bool SameName(const std::string& a, const char* b) {
    std::string n;
    for (char c : a) {
        if (c != '-' && c != '_') n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return n == b;
}

}  // namespace

std::unique_ptr<CodePage> MakeCodePage(const std::string& name) {
    if (SameName(name, "UTF8")) return std::make_unique<WinPage>(CP_UTF8, "UTF-8");
    if (SameName(name, "GBK") || SameName(name, "CP936")) return std::make_unique<WinPage>(936, "GBK");
    // "CP1251" and the like: the Windows code page of that number, when the system has it.
    if (name.size() > 2 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'P' || name[1] == 'p')) {
        UINT number = 0;
        for (size_t i = 2; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9' || number > 100000) return nullptr;
            number = number * 10 + static_cast<UINT>(name[i] - '0');
        }
        if (IsValidCodePage(number)) return std::make_unique<WinPage>(number, name);
    }
    return nullptr;
}

std::unique_ptr<CodePage> MakeSystemCodePage() {
    const UINT acp = GetACP();
    if (acp == CP_UTF8) return std::make_unique<WinPage>(CP_UTF8, "UTF-8");
    if (acp == 936) return std::make_unique<WinPage>(936, "GBK");
    return std::make_unique<WinPage>(CP_ACP, "CP" + std::to_string(acp));
}

}  // namespace varnelle
