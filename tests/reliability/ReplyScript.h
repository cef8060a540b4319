/*
 * ParseReplyScript rejects a line that holds a line terminator, cuts the rest at the first "(" and
 * the closing ");", checks the text before as a dotted name and gives the text between to a
 * Cursor. The Cursor walks forward over that text, each call consuming one token or returning
 * false. A failed call may already have moved the position or filled part of its output, so the
 * caller has to give up at the first false. Key order and the absence of spaces come from the
 * literals ParseReplyScript asks for.
 */
#pragma once
// Reads a reply the way the page's script engine would: one line, an optional script name, then
// "(", a JSON object with code, msg, otherinfo and cardmes, and ");". Strict on purpose: any
// byte that a script engine or a JSON parser would stumble on makes the parse fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelle::testing {

struct ParsedReply {
    // Empty when the line begins with "(".
    std::string callback;
    long long code = 0;
    std::string msg, otherinfo, cardmes;  // decoded JSON string contents (UTF-8)
};

namespace reply_detail {

inline bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: IsHex(c). Other characters would fall through to the last line and give a
// meaningless number.
inline unsigned HexOf(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}
// Picks the shortest form for the code point: U+5361 takes the third branch and gives E5 8D A1.
// Surrogates are not checked here; String filters them out first.
inline void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    // Leaves the position alone on a mismatch. At the end of the text substr gives an empty view,
    // so the comparison fails without reading past it.
    bool Literal(std::string_view lit) {
        if (s_.substr(i_, lit.size()) != lit) return false;
        i_ += lit.size();
        return true;
    }
    bool AtEnd() const { return i_ == s_.size(); }

    bool Integer(long long& v) {
        // Taken before the minus sign, so the limit of 12 characters below counts the sign too.
        // The limit keeps v far from overflow; digits beyond it stay unread and make the caller's
        // next Literal fail.
        const std::size_t start = i_;
        bool negative = false;
        if (i_ < s_.size() && s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
        // JSON allows no leading zero: "0" and "-0" pass, "01" does not.
        if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
        v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 12) v = v * 10 + (s_[i_++] - '0');
        if (negative) v = -v;
        return true;
    }

    bool Hex4(std::uint32_t& v) {
        if (i_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            if (!IsHex(s_[i_])) return false;
            v = v * 16 + HexOf(s_[i_++]);
        }
        return true;
    }

    bool String(std::string& out) {
        if (!Literal("\"")) return false;
        out.clear();
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        // A high surrogate counts only with a low one escaped right after it.
                        if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

private:
    std::string_view s_;
    // Never exceeds s_.size(); substr in Literal would throw otherwise.
    std::size_t i_ = 0;
};

inline bool IsScriptNameForTest(std::string_view name) {
    // True at the beginning and after each dot, where a letter, "_" or "$" must follow. So "a.b1"
    // passes, while "", "a.", "a..b" and "1a" fail.
    bool atStart = true;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (c == '.') {
            if (atStart) return false;
            atStart = true;
        } else if (letter || (digit && !atStart)) {
            atStart = false;
        } else {
            return false;
        }
    }
    return !atStart && name.size() <= 128;
}

}  // namespace reply_detail

inline std::optional<ParsedReply> ParseReplyScript(std::string_view line) {
    using namespace reply_detail;
    // One line for every script engine: no line terminator, U+2028 and U+2029 included.
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    if (line.find("\xE2\x80\xA8") != std::string_view::npos || line.find("\xE2\x80\xA9") != std::string_view::npos)
        return std::nullopt;
    const std::size_t open = line.find('(');
    // The length is tested before the ending, because for "(" alone size() - 2 would wrap round
    // and substr would throw.
    if (open == std::string_view::npos || line.size() < open + 3 || line.substr(line.size() - 2) != ");")
        return std::nullopt;
    ParsedReply r;
    r.callback = std::string(line.substr(0, open));
    if (!r.callback.empty() && !IsScriptNameForTest(r.callback)) return std::nullopt;
    // Drops the "(" and the final ");": for "cb();" the length is 5 - 2 - 3 = 0, and the first
    // Literal then fails.
    Cursor c(line.substr(open + 1, line.size() - open - 3));
    if (!c.Literal("{\"code\":") || !c.Integer(r.code) || !c.Literal(",\"msg\":") || !c.String(r.msg) ||
        !c.Literal(",\"otherinfo\":") || !c.String(r.otherinfo) || !c.Literal(",\"cardmes\":") ||
        !c.String(r.cardmes) || !c.Literal("}") || !c.AtEnd())
        return std::nullopt;
    return r;
}

}  // namespace varnelle::testing
