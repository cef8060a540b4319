#pragma once
// What the window's browser needs to mark its page's requests for the endpoint, and to show the
// page's console without its secrets; the endpoint's gate checks the same marks.
#include <string>
#include <string_view>
#include <vector>

namespace varnelle {

// The name of the header that carries the start's token.
std::string_view CallerHeaderName();

// The origins whose pages are the client's own: the start address's ("file://" for a page on
// disk), then those listed in HTTPORIGINS (comma-separated), each "scheme://host[:port]" in lower
// case.
std::vector<std::string> CallerOrigins(std::string_view startAddress, std::string_view httpOrigins);

// The origin of an address as the list above holds it; empty when it has none.
std::string CallerOriginOf(std::string_view address);

// A console text with the secrets' values masked and its control characters escaped.
std::string MaskedConsoleText(std::string_view text);

}  // namespace varnelle
