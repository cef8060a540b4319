/*
 * Numbers the physical network interfaces as LANAs and answers status queries with their six-byte
 * hardware addresses. EnumerateLanas scans sysfs and keeps the sorted names; AdapterStatus uses
 * the LANA as an index into that list, so an enumeration has to come first. The address is asked
 * of the injected reader, by default an ethtool ioctl, and failing that read from the interface's
 * sysfs address file.
 */
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "support/NetbiosLayer.h"

namespace varnelle {

namespace {

// NetBIOS return codes this layer gives besides success.
constexpr std::uint8_t kInvalidLana = 0x23;  // NRC_BRIDGE
constexpr std::uint8_t kSystemError = 0x40;  // NRC_SYSTEM

// Room for the longest hardware address the kernel reports (MAX_ADDR_LEN of linux/netdevice.h).
constexpr std::size_t kMaxHardwareAddress = 32;

bool AllZero(const std::array<std::uint8_t, 6>& a) {
    return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc:dd:ee:ff" as sysfs writes it; anything else (longer hardware addresses included) fails.
bool ParseAddress(const std::string& text, std::array<std::uint8_t, 6>& address) {
    // Six digit pairs and five colons make 17 characters. Byte i starts at i * 3, so the last one
    // sits at 15 and 16 with no colon after it.
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        const int hi = HexValue(text[i * 3]);
        const int lo = HexValue(text[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
        address[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

class LinuxNetbios final : public INetbios {
public:
    LinuxNetbios(std::string sysRoot, PermanentAddressReader permanent)
        : netDir_(std::filesystem::path(std::move(sysRoot)) / "class" / "net"), permanent_(std::move(permanent)) {}

    std::vector<std::uint8_t> EnumerateLanas() override {
        interfaces_.clear();
        std::error_code ec;
        // The error_code forms keep a missing or unreadable directory from throwing; the list then
        // holds only what was read before the error. Each entry's own check uses linkEc, so its
        // failure skips that entry without ending the scan.
        for (std::filesystem::directory_iterator it(netDir_, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code linkEc;
            // Physical adapters have a device behind them; virtual interfaces do not.
            if (std::filesystem::exists(it->path() / "device", linkEc)) {
                interfaces_.push_back(it->path().filename().string());
            }
        }
        // Directory order is unspecified; sorting gives the same set of interfaces the same
        // numbers, such as eth0, eth1, wlan0 as 0, 1, 2.
        std::sort(interfaces_.begin(), interfaces_.end());
        // A LANA is one byte: the cap keeps the indexes at 0 to 254, so the cast below can't wrap.
        if (interfaces_.size() > 255) interfaces_.resize(255);
        std::vector<std::uint8_t> lanas(interfaces_.size());
        for (std::size_t i = 0; i < lanas.size(); ++i) lanas[i] = static_cast<std::uint8_t>(i);
        return lanas;
    }

    std::uint8_t Reset(std::uint8_t) override { return 0; }

    std::uint8_t AdapterStatus(std::uint8_t lana, AdapterStatusBuffer& buffer) override {
        // Before the first enumeration the list is empty and every LANA ends here.
        if (lana >= interfaces_.size()) return kInvalidLana;
        const std::string& name = interfaces_[lana];
        std::array<std::uint8_t, 6> address{};
        // An all-zero answer counts as no permanent address, and the sysfs text then overwrites
        // it.
        if (!(permanent_ && permanent_(name, address) && !AllZero(address))) {
            std::ifstream in(netDir_ / name / "address");
            std::string text;
            if (!std::getline(in, text) || !ParseAddress(text, address)) return kSystemError;
        }
        // Only the first six bytes of the buffer are written.
        std::copy(address.begin(), address.end(), buffer.begin());
        return 0;
    }

private:
    std::filesystem::path netDir_;
    PermanentAddressReader permanent_;
    std::vector<std::string> interfaces_;
};

}  // namespace

bool ReadPermanentAddress(const std::string& interfaceName, std::array<std::uint8_t, 6>& address) {
    // The name must leave room for the NUL that the zeroed ifr supplies after the copy.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) return false;
    // struct ethtool_perm_addr ends in a flexible array: lay it out by hand in an aligned buffer.
    alignas(ethtool_perm_addr) unsigned char request[sizeof(ethtool_perm_addr) + kMaxHardwareAddress] = {};
    ethtool_perm_addr header{};
    header.cmd = ETHTOOL_GPERMADDR;
    header.size = kMaxHardwareAddress;
    std::memcpy(request, &header, sizeof header);

    ifreq ifr{};
    std::memcpy(ifr.ifr_name, interfaceName.data(), interfaceName.size());
    ifr.ifr_data = reinterpret_cast<char*>(request);

    // The socket only carries the ioctl; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
    ::close(fd);
    if (rc != 0) return false;
    std::memcpy(&header, request, sizeof header);
    // The kernel has replaced the offered 32 with the actual length; a 20-byte InfiniBand address,
    // for one, is refused.
    if (header.size != address.size()) return false;
    std::memcpy(address.data(), request + sizeof header, address.size());
    return true;
}

std::unique_ptr<INetbios> MakeLinuxNetbios(std::string sysRoot, PermanentAddressReader permanent) {
    return std::make_unique<LinuxNetbios>(std::move(sysRoot), std::move(permanent));
}

std::unique_ptr<INetbios> MakeSystemNetbios() { return MakeLinuxNetbios("/sys"); }

}  // namespace varnelle
