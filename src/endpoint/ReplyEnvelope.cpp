/*
 * Builds the script reply as one string: the callback name if it passes the name check, then an
 * object holding the code and three texts. Each text is converted to UTF-8 and then escaped
 * straight into the output, so no quote or line break in it can end its string early.
 */
#include "endpoint/ReplyEnvelope.h"

#include "support/CodePage.h"

namespace varnelle {

namespace {

bool IsIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool IsIdentifierPart(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

// atStart means an identifier must begin here, so ".a" and "a..b" fail at the dot and "a." fails
// at the final return.
bool IsScriptName(std::string_view callback) {
    if (callback.empty() || callback.size() > 128) return false;
    bool atStart = true;
    for (char c : callback) {
        if (c == '.') {
            if (atStart) return false;
            atStart = true;
        } else if (atStart ? IsIdentifierStart(c) : IsIdentifierPart(c)) {
            atStart = false;
        } else {
            return false;
        }
    }
    return !atStart;
}

void AppendJsonStringContent(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < utf8.size(); ++i) {
        // Unsigned, because bytes from 0x80 up could otherwise be negative and pass the control
        // character test below.
        const auto c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else if (c == 0xE2 && i + 2 < utf8.size() && utf8[i + 1] == '\x80' &&
                           (utf8[i + 2] == '\xA8' || utf8[i + 2] == '\xA9')) {
                    out += utf8[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

std::string ReplyEnvelope(std::string_view callback, const ReplyValues& values) {
    std::string out;
    out.reserve(64 + callback.size() + values.msg.size() + values.otherinfo.size() +
                values.cardmes.size());
    if (IsScriptName(callback)) out += callback;
    out += "({\"code\":";
    out += std::to_string(values.code);
    out += ",\"msg\":\"";
    // Conversion comes first because the escaping compares UTF-8 bytes; in some double-byte code
    // pages a trail byte equals a backslash.
    AppendJsonStringContent(out, LocalToUtf8(values.msg));
    out += "\",\"otherinfo\":\"";
    AppendJsonStringContent(out, LocalToUtf8(values.otherinfo));
    out += "\",\"cardmes\":\"";
    AppendJsonStringContent(out, LocalToUtf8(values.cardmes));
    out += "\"});";
    return out;
}

}  // namespace varnelle
