// The local code page on Linux: the codeset of the user's locale, converted through iconv.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "support/CodePage.h"

namespace varnelle {

namespace {

bool IsUtf8Name(const std::string& name) {
    std::string n;
    for (char c : name) {
        if (c != '-' && c != '_') n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return n == "UTF8";
}

// Length of the UTF-8 sequence starting at a well-formed lead byte.
size_t Utf8SequenceLength(unsigned char c) {
    if (c < 0x80) return 1;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    return 4;
}

class Utf8Page final : public CodePage {
public:
    bool FromUtf8(std::string_view utf8, std::string& out) const override {
        out.clear();
        if (!IsWellFormedUtf8(utf8)) return false;
        out.assign(utf8.data(), utf8.size());
        return true;
    }
    std::string ToUtf8(std::string_view local) const override {
        if (IsWellFormedUtf8(local)) return std::string(local);
        // Replace every byte that does not start a well-formed sequence.
        std::string out;
        size_t i = 0;
        while (i < local.size()) {
            const auto c = static_cast<unsigned char>(local[i]);
            const size_t len = Utf8SequenceLength(c);
            if (i + len <= local.size() && IsWellFormedUtf8(local.substr(i, len))) {
                out.append(local.substr(i, len));
                i += len;
            } else {
                out += '?';
                ++i;
            }
        }
        return out;
    }
    std::string Name() const override { return "UTF-8"; }
};

// One iconv descriptor per direction; iconv_t is not thread-safe, so each use takes a lock.
class IconvPage final : public CodePage {
public:
    IconvPage(std::string name, iconv_t toLocal, iconv_t toUtf8)
        : name_(std::move(name)), toLocal_(toLocal), toUtf8_(toUtf8) {}
    ~IconvPage() override {
        iconv_close(toLocal_);
        iconv_close(toUtf8_);
    }
    IconvPage(const IconvPage&) = delete;
    IconvPage& operator=(const IconvPage&) = delete;

    bool FromUtf8(std::string_view utf8, std::string& out) const override {
        out.clear();
        if (!IsWellFormedUtf8(utf8)) return false;
        std::lock_guard<std::mutex> guard(lock_);
        Convert(toLocal_, utf8, out, /*fromUtf8=*/true);
        return true;
    }

    std::string ToUtf8(std::string_view local) const override {
        std::string out;
        std::lock_guard<std::mutex> guard(lock_);
        Convert(toUtf8_, local, out, /*fromUtf8=*/false);
        return out;
    }

    std::string Name() const override { return name_; }

private:
    // Converts in, writing "?" for every character that cannot be converted and going on after it.
    static void Convert(iconv_t cd, std::string_view in, std::string& out, bool fromUtf8) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char buf[1024];
        while (srcLeft > 0) {
            char* dst = buf;
            size_t dstLeft = sizeof buf;
            size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf, static_cast<size_t>(dst - buf));
            if (rc != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: one character (UTF-8 input) or one byte (local input) is replaced.
            size_t skip = fromUtf8 ? Utf8SequenceLength(static_cast<unsigned char>(*src)) : 1;
            if (!fromUtf8 && errno == EILSEQ && srcLeft >= 2 && static_cast<unsigned char>(*src) >= 0x81) {
                skip = 1;
            }
            if (skip > srcLeft) skip = srcLeft;
            src += skip;
            srcLeft -= skip;
            out += '?';
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        out.append(buf, static_cast<size_t>(dst - buf));
    }

    std::string name_;
    iconv_t toLocal_;
    iconv_t toUtf8_;
    mutable std::mutex lock_;
};

std::string UserLocaleCodeset() {
    // The codeset of the user's locale, without changing the process's own locale.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return "UTF-8";
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    // The C/POSIX locale counts as UTF-8, so Chinese text never turns into "?" in a bare environment.
    if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII") return "UTF-8";
    return codeset;
}

}  // namespace

std::unique_ptr<CodePage> MakeCodePage(const std::string& name) {
    if (IsUtf8Name(name)) return std::make_unique<Utf8Page>();
    iconv_t toLocal = iconv_open(name.c_str(), "UTF-8");
    if (toLocal == reinterpret_cast<iconv_t>(-1)) return nullptr;
    iconv_t toUtf8 = iconv_open("UTF-8", name.c_str());
    if (toUtf8 == reinterpret_cast<iconv_t>(-1)) {
        iconv_close(toLocal);
        return nullptr;
    }
    return std::make_unique<IconvPage>(name, toLocal, toUtf8);
}

std::unique_ptr<CodePage> MakeSystemCodePage() {
    auto page = MakeCodePage(UserLocaleCodeset());
    if (!page) page = MakeCodePage("UTF-8");
    return page;
}

}  // namespace varnelle
