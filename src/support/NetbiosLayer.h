#pragma once
// This machine's NetBIOS for the adapter address. Windows: Netbios of netapi32 itself.
// Linux: a layer of our own with the same shape (NetbiosLinux.cpp): one LANA per physical network
// interface, ordered by name; reset does nothing; status gives the interface's permanent hardware
// address, or its current one where the permanent one can't be read.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/HardSn.h"

namespace varnelle {

std::unique_ptr<INetbios> MakeSystemNetbios();

#ifndef _WIN32
// Reads an interface's permanent hardware address; false where it can't be read.
using PermanentAddressReader = std::function<bool(const std::string& interfaceName,
                                                  std::array<std::uint8_t, 6>& address)>;

// The permanent address as the driver reports it (ethtool's ETHTOOL_GPERMADDR).
bool ReadPermanentAddress(const std::string& interfaceName, std::array<std::uint8_t, 6>& address);

// The Linux layer over the sysfs tree at sysRoot ("/sys" on a running system). Virtual interfaces
// (loopback, bridges, veth, tun, docker...) have no device behind them and are never listed, so
// starting a container or a VPN does not change the address.
std::unique_ptr<INetbios> MakeLinuxNetbios(std::string sysRoot,
                                           PermanentAddressReader permanent = ReadPermanentAddress);
#endif

}  // namespace varnelle
