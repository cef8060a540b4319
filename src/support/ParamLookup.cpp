/*
 * Cuts one value out of request text in two steps: GetParamValue builds the "name=" token,
 * ExtractDelimited copies what lies between it and the stop character, and the copy is then
 * trimmed.
 */
#include "support/ParamLookup.h"

namespace varnelle {

std::string ExtractDelimited(std::string_view startToken, std::string_view text, char stopChar) {
    if (startToken.empty()) return {};
    const size_t at = text.find(startToken);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = text.substr(at + startToken.size());
    // Without a stop character find gives npos, and substr then takes the whole rest.
    return std::string(rest.substr(0, rest.find(stopChar)));
}

std::string GetParamValue(std::string_view text, std::string_view name) {
    std::string token(name);
    token += '=';
    const std::string value = ExtractDelimited(token, text, '&');
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    size_t begin = 0;
    size_t end = value.size();
    while (begin < end && blank(value[begin])) ++begin;
    while (end > begin && blank(value[end - 1])) --end;
    return value.substr(begin, end - begin);
}

}  // namespace varnelle
