// GetParamValue and ExtractDelimited on arbitrary texts, names and stop marks: no read past the
// end of any argument, the result is the text right after the first occurrence of the start token
// up to the stop mark, and the lookup only trims bytes <= 32 from the ends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "support/ParamLookup.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool Blank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    varnelle::fuzz::Input in(data, size);
    const char stop = in.NextChar();
    const varnelle::fuzz::Exact token(in.Next());
    const varnelle::fuzz::Exact text(in.Rest());
    const std::string_view t = text.view();
    const std::string_view s = token.view();

    const std::string extracted = varnelle::ExtractDelimited(s, t, stop);
    const std::size_t at = s.empty() ? std::string_view::npos : t.find(s);
    if (at == std::string_view::npos) {
        Require(extracted.empty());
    } else {
        // A substring that starts right after the token and holds no stop mark; it ends at the
        // first stop mark or at the end of the text.
        const std::size_t from = at + s.size();
        Require(t.substr(from, extracted.size()) == extracted);
        Require(extracted.find(stop) == std::string::npos);
        const std::size_t end = from + extracted.size();
        Require(end == t.size() || t[end] == stop);
    }

    // The name is the token; the lookup is the extraction with "=" and "&", trimmed at both ends.
    const std::string value = varnelle::GetParamValue(t, s);
    const std::string raw = varnelle::ExtractDelimited(std::string(s) + "=", t, '&');
    std::size_t b = 0;
    std::size_t e = raw.size();
    while (b < e && Blank(raw[b])) ++b;
    while (e > b && Blank(raw[e - 1])) --e;
    Require(value == raw.substr(b, e - b));
    Require(value.empty() || (!Blank(value.front()) && !Blank(value.back())));
    Require(value.find('&') == std::string::npos);
    return 0;
}
