#pragma once
// Adapter address and terminal serial number (module HardSnUnit).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle {

// Room for the adapter status record (60 bytes, the address first) and one name entry (18 bytes).
using AdapterStatusBuffer = std::array<std::uint8_t, 78>;

// What the address needs of NetBIOS: the adapter list, and for each entry (LANA) a reset and a
// status request. Return codes are NetBIOS's: 0 is success.
class INetbios {
public:
    virtual ~INetbios() = default;
    // NCBENUM: the LANA numbers in the order listed (at most 255).
    virtual std::vector<std::uint8_t> EnumerateLanas() = 0;
    // NCBRESET with default resources.
    virtual std::uint8_t Reset(std::uint8_t lana) = 0;
    // NCBASTAT for the local adapter ("*" and 15 blanks): may write the status record into
    // buffer, the adapter's six address bytes first.
    virtual std::uint8_t AdapterStatus(std::uint8_t lana, AdapterStatusBuffer& buffer) = 0;
};

// The build's salt of the serial number.
std::string_view SerialSalt();

// The adapter address as "XX-XX-XX-XX-XX-XX", possibly several run together, or empty when no
// adapter is listed.
std::string GetMacAddress(INetbios& netbios);
// 32 upper-case hexadecimal digits: MD5 of the trimmed address followed by salt.
std::string GetClientSerial(INetbios& netbios, std::string_view salt = SerialSalt());

// The same through this machine's NetBIOS layer. Neither keeps state between calls.
std::string GetMacAddress();
std::string GetClientSerial();

}  // namespace varnelle
