#pragma once
// The address the browser starts on. No Qt: a pure function of the settings it is made from.
#include <string>

namespace varnelle {

// CLIURL + "?usr=" + the user number + "&clisn=" + the serial + "&lty=1&port=" + the port in
// decimal. In the user number the characters that would change the address's structure ("#", "&",
// "?", a space and "%") are percent-encoded; every other byte is taken as it is.
std::string ComposeStartAddress(const std::string& cliUrl, const std::string& userNo,
                                const std::string& serial, int port);

}  // namespace varnelle
