/*
 * Reads and changes single values in INI text while leaving the other lines as they stand.
 * SplitLines() turns the text into line records with byte offsets, FindSection() picks the
 * section's lines, and from these FindProfileValue() takes a value and SetProfileValue() builds
 * the new text. The file functions wrap these two: a read falls back to the default when the file
 * cannot be read, and a write reads the whole file, changes it in memory and replaces it under one
 * lock. Section and key names match without regard to ASCII case.
 */
#include "support/IniFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace varnelle {

// Replaces the file's contents as one step: the bytes go to a new file beside it, flushed to disk,
// which then takes the file's name. False on any failure, with the old file left as it was.
// IniFilePosix.cpp / IniFileWin.cpp.
bool ReplaceFileAtomically(const std::string& fileName, std::string_view bytes);
// fopen(fileName, "rb"), waiting out a replacement in progress where the platform needs that.
std::FILE* OpenProfileForReading(const std::string& fileName);

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// The offsets keep begin <= contentEnd <= end, and contentEnd equals end only for a last line
// without a line ending. The views point into the text given to SplitLines(), which must outlive
// the record.
struct Line {
    std::size_t begin;       // first byte of the line
    std::size_t contentEnd;  // where its line ending starts
    std::size_t end;         // first byte after its line ending
    enum Kind { kOther, kSection, kKey } kind;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key lines: the text after "=", trimmed
};

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        Line line{pos, text.size(), text.size(), Line::kOther, {}, {}};
        const std::size_t lf = text.find('\n', pos);
        if (lf != std::string_view::npos) {
            line.end = lf + 1;
            // In "A=1\r\nB" the first line gets contentEnd 3 and end 5; the second begins at 5
            // and, having no ending, has both at 6.
            line.contentEnd = (lf > pos && text[lf - 1] == '\r') ? lf - 1 : lf;
        }
        const std::string_view content = Trim(text.substr(pos, line.contentEnd - pos));
        if (!content.empty() && content.front() == '[') {
            line.kind = Line::kSection;
            std::string_view name = content.substr(1);
            // Without a closing bracket find() gives npos and the name runs to the end of the
            // line; text after the bracket is ignored.
            name = name.substr(0, name.find(']'));
            line.name = Trim(name);
        } else if (const std::size_t eq = content.find('='); eq != std::string_view::npos) {
            line.kind = Line::kKey;
            line.name = Trim(content.substr(0, eq));
            // Only the first "=" splits the line, so "CLIURL=a?b=c" has the value "a?b=c".
            line.value = Trim(content.substr(eq + 1));
        }
        lines.push_back(line);
        pos = line.end;
    }
    return lines;
}

// Lines [first, last) of the first section named section; first == lines.size() when missing.
struct SectionRange {
    std::size_t header;
    std::size_t first;
    std::size_t last;
};

// The first section of that name wins; a later one with the same name is not looked at, for
// reading or for writing.
std::optional<SectionRange> FindSection(const std::vector<Line>& lines, std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != Line::kSection || !SameName(lines[i].name, section)) continue;
        std::size_t last = i + 1;
        while (last < lines.size() && lines[last].kind != Line::kSection) ++last;
        return SectionRange{i, i + 1, last};
    }
    return std::nullopt;
}

// The first line break decides for the whole text; a text without one, such as that of a new file,
// gets CRLF.
std::string_view LineEndingOf(std::string_view text) {
    const std::size_t lf = text.find('\n');
    if (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') return "\r\n";
    if (lf != std::string_view::npos) return "\n";
    return "\r\n";
}

// The length 3 is given because the literal would otherwise end at its NUL.
bool HoldsLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

enum class ReadResult { kRead, kMissing, kFailed };

// Tells a file that does not exist from one that cannot be read: a writer may start anew on the
// first but must stop on the second. After kFailed, bytes may hold only part of the file.
ReadResult ReadWholeFile(const std::string& fileName, std::string& bytes) {
    std::FILE* f = OpenProfileForReading(fileName);
    if (f == nullptr) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
    bytes.clear();
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? ReadResult::kFailed : ReadResult::kRead;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::mutex& ProfileWriteLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key) {
    const std::vector<Line> lines = SplitLines(text);
    const std::optional<SectionRange> range = FindSection(lines, section);
    if (!range) return std::nullopt;
    for (std::size_t i = range->first; i < range->last; ++i) {
        const Line& line = lines[i];
        if (line.kind != Line::kKey || !SameName(line.name, key)) continue;
        std::string_view value = line.value;
        // One matching pair of quotes is taken off after trimming, which lets a value keep its
        // outer blanks: "' a '" gives " a ". A lone quote or an unmatched pair stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value.substr(0, kMaxProfileValue));
    }
    return std::nullopt;
}

std::string SetProfileValue(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value) {
    const std::string_view eol = LineEndingOf(text);
    std::string keyLine(key);
    keyLine += '=';
    keyLine += value;

    const std::vector<Line> lines = SplitLines(text);
    const std::optional<SectionRange> range = FindSection(lines, section);
    std::string out;
    // The 8 covers the two brackets and up to three line endings of two bytes.
    out.reserve(text.size() + keyLine.size() + section.size() + 8);

    if (!range) {
        out.append(text);
        if (!out.empty() && out.back() != '\n') out += eol;
        out += '[';
        out += section;
        out += ']';
        out += eol;
        out += keyLine;
        out += eol;
        return out;
    }

    std::size_t after = range->header;  // the new key line goes after this line
    for (std::size_t i = range->first; i < range->last; ++i) {
        const Line& line = lines[i];
        if (line.kind != Line::kKey) continue;
        if (SameName(line.name, key)) {
            // The whole old line is replaced, its indentation and its spelling of the key
            // included, but its own line ending stays.
            out.append(text.substr(0, line.begin));
            out += keyLine;
            out.append(text.substr(line.contentEnd));
            return out;
        }
        // Moving on with each key line puts a new key after the section's last one and before any
        // blank lines that follow: B=2 added to "[S]\nA=1\n\n[T]\n" gives
        // "[S]\nA=1\nB=2\n\n[T]\n".
        after = i;
    }
    const Line& anchor = lines[after];
    out.append(text.substr(0, anchor.end));
    if (anchor.end == anchor.contentEnd) out += eol;  // the last line of the text had no ending
    out += keyLine;
    out += (anchor.end == anchor.contentEnd) ? eol : text.substr(anchor.contentEnd, anchor.end - anchor.contentEnd);
    out.append(text.substr(anchor.end));
    return out;
}

std::string ReadProfileString(const std::string& fileName, std::string_view section,
                              std::string_view key, std::string_view def) {
    std::string bytes;
    if (ReadWholeFile(fileName, bytes) != ReadResult::kRead) return std::string(def);
    std::optional<std::string> value = FindProfileValue(bytes, section, key);
    return value ? std::move(*value) : std::string(def);
}

// Takes decimal text with an optional sign, or hexadecimal after "$", "x" or "0x". The whole text
// must convert, so "12a", "-" and "0x" all give def.
int ProfileTextToInt(std::string_view text, int def) {
    if (text.empty()) return def;
    std::size_t hexStart = 0;
    if (text.front() == '$' || text.front() == 'x' || text.front() == 'X') {
        hexStart = 1;
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hexStart = 2;
    }
    if (hexStart > 0) {
        const std::string_view digits = text.substr(hexStart);
        if (digits.empty() || digits.size() > 8) return def;
        std::uint32_t v = 0;
        for (char c : digits) {
            const int d = HexDigit(c);
            if (d < 0) return def;
            // Each digit shifts the earlier ones up four bits: "$1F" gives 1, then 31, and
            // "$FFFFFFFF" fills all 32 bits and comes out as -1.
            v = (v << 4) | static_cast<std::uint32_t>(d);
        }
        // Eight digits cover the whole 32 bits: the top one is the sign.
        return static_cast<int>(static_cast<std::int32_t>(v));
    }

    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return def;
    // The negative side reaches one further, 2147483648 against 2147483647. Checking v after every
    // digit also keeps the 64-bit sum far from overflowing.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return def;
        v = v * 10 + (c - '0');
        if (v > limit) return def;
    }
    return static_cast<int>(negative ? -v : v);
}

int ReadProfileInteger(const std::string& fileName, std::string_view section, std::string_view key,
                       int def) {
    // The profile's rules apply to the text first: blanks and quotes go before the conversion.
    std::string bytes;
    if (ReadWholeFile(fileName, bytes) != ReadResult::kRead) return def;
    const std::optional<std::string> value = FindProfileValue(bytes, section, key);
    // A key with nothing after "=" ends in def here too, as ProfileTextToInt() turns down empty
    // text.
    return value ? ProfileTextToInt(*value, def) : def;
}

void WriteProfileString(const std::string& fileName, std::string_view section, std::string_view key,
                        std::string_view value) {
    const std::runtime_error failure("Unable to write to " + fileName);
    // A line break in any of them would add lines of its own to the file.
    if (HoldsLineBreakOrNul(section) || HoldsLineBreakOrNul(key) || HoldsLineBreakOrNul(value)) throw failure;

    // The lock spans reading and replacing, so two writers in this process cannot both start from
    // the same old text and lose one of the changes.
    std::lock_guard<std::mutex> guard(ProfileWriteLock());
    std::string bytes;
    switch (ReadWholeFile(fileName, bytes)) {
        case ReadResult::kRead:
            break;
        case ReadResult::kMissing:
            // A missing file counts as empty text, so SetProfileValue() gives just the section
            // header and the key line.
            bytes.clear();
            break;
        case ReadResult::kFailed:
            // Writing without the old contents would lose every other line.
            throw failure;
    }
    if (!ReplaceFileAtomically(fileName, SetProfileValue(bytes, section, key, value))) throw failure;
}

}  // namespace varnelle
