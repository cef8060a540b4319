#pragma once
// Secrets made at start from the system's random source.
#include <string>

namespace varnelle {

// 128 bits from the system's random source (getrandom on Linux, BCryptGenRandom on Windows) as 32
// lower-case hexadecimal digits. Throws std::runtime_error when the source fails.
std::string NewRandomToken();

}  // namespace varnelle
