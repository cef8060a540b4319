/*
 * Hands the window's browser the gate's own rules, so both sides share one header name and one
 * origin format.
 */
#include "core/EndpointCaller.h"

#include "endpoint/CallerGate.h"
#include "endpoint/RequestDecoding.h"
#include "support/Log.h"

namespace varnelle {

std::string_view CallerHeaderName() { return kCallerHeader; }

std::vector<std::string> CallerOrigins(std::string_view startAddress, std::string_view httpOrigins) {
    // Only the origins are taken, so the open flag, token and port stay blank.
    return CallerPolicyFromSettings("", httpOrigins, startAddress, "", 0).origins;
}

std::string CallerOriginOf(std::string_view address) { return OriginOf(address); }

std::string MaskedConsoleText(std::string_view text) {
    return EscapeControlCharacters(MaskSecretsInText(text));
}

}  // namespace varnelle
