#include "endpoint/RequestDecoding.h"

#include <algorithm>
#include <array>

#include "support/CodePage.h"

namespace varnelle {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool EqualsLowerCased(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 7> kSecretTokens = {
    "certPwd=", "limitPwd=", "extPwd=", "key1=", "key2=", "key3=", "key4="};

// Where the first secret token starts in text, or npos.
size_t FirstSecretToken(std::string_view text, std::string_view& token) {
    size_t first = std::string_view::npos;
    for (std::string_view candidate : kSecretTokens) {
        const size_t at = text.find(candidate);
        if (at < first) {
            first = at;
            token = candidate;
        }
    }
    return first;
}

// A decoded piece with everything from its first secret token's value on written as "***".
void AppendMaskedPiece(std::string& out, std::string piece) {
    std::string_view token;
    const size_t at = FirstSecretToken(piece, token);
    if (at != std::string_view::npos) {
        piece.resize(at + token.size());
        piece += "***";
    }
    out += piece;
}

// Splitting an empty text gives no pieces; otherwise every "&" separates two pieces, so empty
// pieces between, before and after separators are kept.
void AppendPieces(std::string& out, std::string_view text, bool maskSecrets = false) {
    if (text.empty()) return;
    size_t start = 0;
    while (true) {
        const size_t amp = text.find('&', start);
        std::string piece =
            DecodeFormPiece(text.substr(start, amp == std::string_view::npos ? amp : amp - start));
        if (maskSecrets) {
            AppendMaskedPiece(out, std::move(piece));
        } else {
            out += piece;
        }
        out += "\r\n";
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
}

std::string_view QueryOf(std::string_view target) {
    const size_t mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::string ParameterList(std::string_view target, std::string_view contentType, std::string_view body,
                          bool maskSecrets) {
    std::string text;
    if (EqualsLowerCased(contentType, "application/x-www-form-urlencoded")) {
        // Body pieces first, then the query's; "&" between them when both are present is the
        // same as appending the two piece lists.
        AppendPieces(text, body, maskSecrets);
    }
    AppendPieces(text, QueryOf(target), maskSecrets);
    return text;
}

// Every CR LF pair becomes "&".
std::string JoinLines(std::string_view local) {
    std::string result;
    result.reserve(local.size());
    for (size_t i = 0; i < local.size(); ++i) {
        if (local[i] == '\r' && i + 1 < local.size() && local[i + 1] == '\n') {
            result += '&';
            ++i;
        } else {
            result += local[i];
        }
    }
    return result;
}

}  // namespace

std::string DecodeFormPiece(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < piece.size() && HexValue(piece[i + 1]) >= 0 &&
                   HexValue(piece[i + 2]) >= 0) {
            const int byte = HexValue(piece[i + 1]) * 16 + HexValue(piece[i + 2]);
            if (byte != 0) out += static_cast<char>(byte);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string ParameterListText(std::string_view target, std::string_view contentType, std::string_view body) {
    return ParameterList(target, contentType, body, false);
}

std::string BuildRequestText(const HttpRequest& request) {
    std::string text = ParameterListText(request.target, request.contentType, request.body);
    if (text.empty()) text.assign(request.body.data(), request.body.size());
    std::string local;
    if (!LocalCodePage().FromUtf8(text, local)) return {};
    return JoinLines(local);
}

std::string MaskSecrets(std::string_view requestText) {
    std::string out;
    out.reserve(requestText.size());
    size_t i = 0;
    while (i < requestText.size()) {
        bool masked = false;
        for (std::string_view token : kSecretTokens) {
            if (requestText.substr(i, token.size()) == token) {
                out += token;
                out += "***";
                const size_t amp = requestText.find('&', i + token.size());
                i = amp == std::string_view::npos ? requestText.size() : amp;
                masked = true;
                break;
            }
        }
        if (!masked) out += requestText[i++];
    }
    return out;
}

std::string MaskSecretsInText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        std::string_view token;
        const size_t at = FirstSecretToken(text.substr(i), token);
        if (at == std::string_view::npos) break;
        out.append(text.substr(i, at + token.size()));
        out += "***";
        i += at + token.size();
        while (i < text.size() && std::string_view("& \t\r\n\"'<>)").find(text[i]) == std::string_view::npos)
            ++i;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

std::string RequestLogText(const HttpRequest& request, std::string_view requestText) {
    std::string_view token;
    std::string text;
    if (FirstSecretToken(requestText, token) == std::string_view::npos) {
        text.assign(requestText.substr(0, kLoggedRequestLimit + 1));
    } else {
        // A token in the decoded text is there in the local one too (it is ASCII), so masking the
        // decoded pieces first hides every byte of a value up to the end of its piece; the mask
        // of the local text then also covers a token that only the conversion brought together.
        std::string masked = ParameterList(request.target, request.contentType, request.body, true);
        std::string local;
        if (!masked.empty() && LocalCodePage().FromUtf8(masked, local)) {
            text = MaskSecrets(JoinLines(local));
        } else {
            text = MaskSecrets(requestText);  // a raw body: nothing was decoded
        }
    }
    if (text.size() > kLoggedRequestLimit) {
        // Measured on the text as masked, which is what the line would have shown.
        const size_t full = token.empty() ? requestText.size() : text.size();
        text.resize(kLoggedRequestLimit);
        text += " [" + std::to_string(full - kLoggedRequestLimit) + " bytes left out]";
    }
    return text;
}

}  // namespace varnelle
