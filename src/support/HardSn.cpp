/*
 * Derives the terminal's serial number from its adapter address. The address is read over NetBIOS
 * as hexadecimal text, trimmed, joined with the salt and hashed with MD5; the overloads without a
 * layer make the system's one for that single call.
 */
#include "support/HardSn.h"

#include <memory>

#include "SerialSalt.h"
#include "support/Md5.h"
#include "support/NetbiosLayer.h"

namespace varnelle {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& text, std::uint8_t byte) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
}

bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string_view SerialSalt() { return kSerialSalt; }

std::string GetMacAddress(INetbios& netbios) {
    std::string text;
    // One buffer for every LANA: a status request that writes nothing leaves the bytes of the
    // previous one (or zeros) in it, and those are what its address becomes.
    AdapterStatusBuffer status{};
    std::vector<std::uint8_t> lanas = netbios.EnumerateLanas();
    if (lanas.size() > 255) lanas.resize(255);
    for (std::uint8_t lana : lanas) {
        netbios.Reset(lana);
        netbios.Reset(lana);
        // A successful status drops the text gathered so far, while a failed one adds to it. If
        // LANA 0 succeeds and LANA 1 then fails without writing, the result is the first address
        // twice with no separator: 02-00-00-00-00-0102-00-00-00-00-01.
        if (netbios.AdapterStatus(lana, status) == 0) text.clear();
        for (std::size_t i = 0; i < 6; ++i) {
            AppendHex(text, status[i]);
            text += '-';
        }
        text.pop_back();
    }
    return text;
}

std::string GetClientSerial(INetbios& netbios, std::string_view salt) {
    const std::string address = GetMacAddress(netbios);
    std::size_t first = 0;
    std::size_t last = address.size();
    while (first < last && IsControlOrBlank(address[first])) ++first;
    while (last > first && IsControlOrBlank(address[last - 1])) --last;
    // With no adapter listed the address is empty, and the serial is then the MD5 of the salt
    // alone.
    std::string input = address.substr(first, last - first);
    input.append(salt);

    std::string serial;
    serial.reserve(32);
    for (std::uint8_t byte : Md5(input)) AppendHex(serial, byte);
    return serial;
}

std::string GetMacAddress() {
    const std::unique_ptr<INetbios> netbios = MakeSystemNetbios();
    return GetMacAddress(*netbios);
}

std::string GetClientSerial() {
    const std::unique_ptr<INetbios> netbios = MakeSystemNetbios();
    return GetClientSerial(*netbios);
}

}  // namespace varnelle
