#pragma once
// Lookup of one parameter in a request's decoded text (name=value entries, each followed by "&").
// Plain functions of their arguments: no state, safe on any thread.
#include <string>
#include <string_view>

namespace varnelle {

// The text after the first occurrence of startToken, up to (not including) the next stopChar or the
// end of text. Empty when startToken is empty or absent.
std::string ExtractDelimited(std::string_view startToken, std::string_view text, char stopChar);

// The value after the first occurrence of name + "=", up to the next "&", with every byte <= 32
// removed from both ends. The token is found wherever it first occurs, even inside a longer name or
// an earlier value: callers rely on exactly this behaviour.
std::string GetParamValue(std::string_view text, std::string_view name);

}  // namespace varnelle
