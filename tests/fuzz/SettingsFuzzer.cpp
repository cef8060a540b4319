// The settings file's reader and writer on arbitrary file texts: setting a key and reading it back
// gives the value, every other key reads as before, and the bytes around the one line written are
// the old file's bytes. Also the integer rule of HTTPPORT against a plain reference.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "support/IniFile.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

// (section, key) of every key line, as a reader of the file sees them.
std::vector<std::pair<std::string, std::string>> KeysOf(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string section;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) lf = text.size();
        const std::string_view line = Trim(text.substr(pos, lf - pos));
        pos = lf + 1;
        if (!line.empty() && line.front() == '[') {
            const std::string_view name = line.substr(1);
            section = std::string(Trim(name.substr(0, name.find(']'))));
        } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
            keys.emplace_back(section, std::string(Trim(line.substr(0, eq))));
        }
    }
    return keys;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (low(a[i]) != low(b[i])) return false;
    }
    return true;
}

std::size_t Count(std::string_view s, char c) {
    std::size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

// A value that the writer may be given and that reads back as itself: no line break or NUL, no
// blank at either end, not wrapped in matching quotes, within the read limit.
bool RoundTrips(std::string_view v) {
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    if (Trim(v) != v || v.size() > varnelle::kMaxProfileValue) return false;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return false;
    return true;
}

std::optional<int> ReferenceInt(std::string_view t) {
    std::size_t hex = 0;
    if (!t.empty() && (t[0] == '$' || t[0] == 'x' || t[0] == 'X')) hex = 1;
    else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) hex = 2;
    if (hex > 0) {
        const std::string_view d = t.substr(hex);
        if (d.empty() || d.size() > 8 || d.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return std::nullopt;
        return static_cast<int>(static_cast<std::uint32_t>(std::stoul(std::string(d), nullptr, 16)));
    }
    std::string_view digits = t;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits.size() > 10) return std::nullopt;
    const long long v = (negative ? -1 : 1) * std::stoll(std::string(digits));
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    varnelle::fuzz::Input in(data, size);
    const varnelle::fuzz::Exact section(in.Next());
    const varnelle::fuzz::Exact key(in.Next());
    const varnelle::fuzz::Exact value(in.Next());
    const varnelle::fuzz::Exact file(in.Rest());
    const std::string_view t = file.view();
    const std::string_view s = section.view();
    const std::string_view k = key.view();
    const std::string_view v = value.view();

    // Whatever the file holds, reading never fails and never yields more than the limit.
    const auto existing = varnelle::FindProfileValue(t, s, k);
    Require(!existing || existing->size() <= varnelle::kMaxProfileValue);

    const std::optional<int> expected = ReferenceInt(v);
    Require(varnelle::ProfileTextToInt(v, 5833) == expected.value_or(5833));

    // Names a file line can carry back: no line break, no "=" or "]" where they would end them,
    // not starting like a section header, without blanks at the ends.
    if (s.empty() || k.empty() || !RoundTrips(v)) return 0;
    if (s.find_first_of(std::string_view("\r\n\0]", 4)) != std::string_view::npos || Trim(s) != s) return 0;
    if (k.find_first_of(std::string_view("\r\n\0=", 4)) != std::string_view::npos || Trim(k) != k || k.front() == '[')
        return 0;

    const std::string r = varnelle::SetProfileValue(t, s, k, v);
    Require(varnelle::FindProfileValue(r, s, k) == std::string(v));

    // Every other key reads as it did.
    for (const auto& [sec, name] : KeysOf(t)) {
        if (SameName(sec, s) && SameName(name, k)) continue;
        Require(varnelle::FindProfileValue(r, sec, name) == varnelle::FindProfileValue(t, sec, name));
    }

    // The old bytes stay around one changed stretch: what was taken out held no line break, and
    // what came in holds at most the key line, a section header and their line endings.
    std::size_t prefix = 0;
    while (prefix < t.size() && prefix < r.size() && t[prefix] == r[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < t.size() - prefix && suffix < r.size() - prefix &&
           t[t.size() - 1 - suffix] == r[r.size() - 1 - suffix])
        ++suffix;
    const std::string_view removed = t.substr(prefix, t.size() - prefix - suffix);
    const std::string_view added = std::string_view(r).substr(prefix, r.size() - prefix - suffix);
    Require(Count(removed, '\n') == 0);
    Require(Count(added, '\n') <= 3);
    Require(r.size() <= t.size() + s.size() + k.size() + v.size() + 9);
    return 0;
}
