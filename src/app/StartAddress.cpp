/*
 * Joins the settings into the start address as one query string, escaping only the user number and
 * leaving the other texts as they came.
 */
#include "app/StartAddress.h"

namespace varnelle {

namespace {
std::string EncodeStructural(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '#':
                out += "%23";
                break;
            case '&':
                out += "%26";
                break;
            case '?':
                out += "%3F";
                break;
            case ' ':
                out += "%20";
                break;
            // Escaping the percent sign itself keeps a literal one distinct from the escapes added
            // here: "50%&1" becomes "50%25%261", which decodes back to the same text.
            case '%':
                out += "%25";
                break;
            default:
                out += c;
        }
    }
    return out;
}
}  // namespace

std::string ComposeStartAddress(const std::string& cliUrl, const std::string& userNo,
                                const std::string& serial, int port) {
    return cliUrl + "?usr=" + EncodeStructural(userNo) + "&clisn=" + serial +
           "&lty=1&port=" + std::to_string(port);
}

}  // namespace varnelle
