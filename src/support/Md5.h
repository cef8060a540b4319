#pragma once
// MD5 message digest (RFC 1321). Md5OpenSsl.cpp on Linux; a Windows build supplies its own .cpp.
#include <array>
#include <cstdint>
#include <string_view>

namespace varnelle {

// Throws std::runtime_error only when the platform's digest service refuses MD5.
std::array<std::uint8_t, 16> Md5(std::string_view bytes);

}  // namespace varnelle
