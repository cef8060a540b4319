/*
 * Checks the Linux implementation of INetbios, which finds adapters in a sysfs tree and answers
 * status requests with their addresses. FakeSys builds such a tree in a temporary folder and
 * PermanentFrom supplies the lookup of permanent addresses; MakeLinuxNetbios takes both. The tests
 * list the LANAs, ask for their status and in places follow the result through GetMacAddress. The
 * last test uses the real machine, so it can check only shape and repeatability.
 */
#include "support/NetbiosLayer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../testing/TempDir.h"

using namespace varnelle;
using varnelle::testing::TempDir;
using varnelle::testing::WriteFile;

namespace {

using Address = std::array<std::uint8_t, 6>;

// A sysfs tree of its own: class/net/<name>/address and, for a physical adapter, a device link.
class FakeSys {
public:
    enum Device { kNone, kDirectory, kLink, kDanglingLink };

    void AddInterface(const std::string& name, Device device, const std::optional<std::string>& address) {
        const std::filesystem::path dir = Net() / name;
        std::filesystem::create_directories(dir);
        // The line break is part of what the reader must cope with. Without an address no file is
        // written, which makes the address unreadable.
        if (address) WriteFile(dir / "address", *address + "\n");
        // The link targets lie outside class/net, so they are not listed as interfaces themselves.
        const std::filesystem::path target = tmp.path() / "devices" / name;
        switch (device) {
            case kNone:
                break;
            case kDirectory:
                std::filesystem::create_directory(dir / "device");
                break;
            case kLink:
                std::filesystem::create_directories(target);
                std::filesystem::create_directory_symlink(target, dir / "device");
                break;
            case kDanglingLink:
                // The target is deliberately not created, so the link exists but leads nowhere.
                std::filesystem::create_directory_symlink(target, dir / "device");
                break;
        }
    }
    std::filesystem::path Net() const { return tmp.path() / "class" / "net"; }
    std::string Root() const { return tmp.path().string(); }

private:
    TempDir tmp;
};

PermanentAddressReader PermanentFrom(std::map<std::string, Address> table) {
    // The table is captured by value, so the reader outlives the argument it was made from. For an
    // unknown name it returns false and leaves address alone.
    return [table](const std::string& name, Address& address) {
        const auto it = table.find(name);
        if (it == table.end()) return false;
        address = it->second;
        return true;
    };
}

// LANA numbers are positions among the accepted names in sorted order: enp0s3 is 0, eth1 is 1 and
// wlp2s0 is 2. An interface without a device entry is left out, and so is br0, whose device link
// is broken. A permanent address wins over the current one unless it is missing or all zeros.
TEST(LinuxNetbios, ListsDeviceBackedInterfacesInNameOrder) {
    FakeSys sys;
    sys.AddInterface("wlp2s0", FakeSys::kLink, "00:aa:bb:cc:dd:03");
    sys.AddInterface("lo", FakeSys::kNone, "00:00:00:00:00:00");
    sys.AddInterface("eth1", FakeSys::kDirectory, "00:aa:bb:cc:dd:02");
    sys.AddInterface("docker0", FakeSys::kNone, "02:42:00:00:00:01");
    sys.AddInterface("br0", FakeSys::kDanglingLink, "02:42:00:00:00:02");
    sys.AddInterface("enp0s3", FakeSys::kLink, "00:AA:BB:CC:DD:01");
    sys.AddInterface("veth12ab", FakeSys::kNone, "02:42:00:00:00:03");
    sys.AddInterface("tun0", FakeSys::kNone, std::nullopt);
    // eth1 reports a permanent address other than its current one; enp0s3 a blank one.
    auto netbios = MakeLinuxNetbios(sys.Root(), PermanentFrom({{"eth1", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
                                                               {"enp0s3", {0, 0, 0, 0, 0, 0}}}));

    ASSERT_EQ(netbios->EnumerateLanas(), (std::vector<std::uint8_t>{0, 1, 2}));
    const Address expected[] = {{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01},   // enp0s3: current
                                {0x10, 0x20, 0x30, 0x40, 0x50, 0x60},   // eth1: permanent
                                {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x03}};  // wlp2s0: current
    for (std::uint8_t lana = 0; lana < 3; ++lana) {
        EXPECT_EQ(netbios->Reset(lana), 0);
        AdapterStatusBuffer buffer{};
        EXPECT_EQ(netbios->AdapterStatus(lana, buffer), 0) << int(lana);
        EXPECT_TRUE(std::equal(expected[lana].begin(), expected[lana].end(), buffer.begin())) << int(lana);
    }
    // Each status is 0, which restarts the text, so only the last adapter, wlp2s0, remains.
    EXPECT_EQ(GetMacAddress(*netbios), "00-AA-BB-CC-DD-03");
}

// LANA 0 has no address file, 1 has three bytes and 2 has twenty, which must be refused and not
// cut to six. All three are still listed, so a bad address shows only in the status. 3 and 200 are
// not listed at all.
TEST(LinuxNetbios, UnreadableAddressOrUnknownLanaFailsWithoutWriting) {
    FakeSys sys;
    sys.AddInterface("eth0", FakeSys::kDirectory, std::nullopt);
    sys.AddInterface("eth1", FakeSys::kDirectory, "00:11:22");
    sys.AddInterface("ib0", FakeSys::kDirectory, "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:0b:0c");
    auto netbios = MakeLinuxNetbios(sys.Root(), PermanentFrom({}));
    ASSERT_EQ(netbios->EnumerateLanas().size(), 3u);
    for (std::uint8_t lana : std::vector<std::uint8_t>{0, 1, 2, 3, 200}) {
        AdapterStatusBuffer buffer;
        // The filler makes a stray write visible. A failing request must leave the buffer alone
        // because GetMacAddress carries its bytes over to the next address.
        buffer.fill(0xEE);
        EXPECT_NE(netbios->AdapterStatus(lana, buffer), 0) << int(lana);
        EXPECT_EQ(buffer[0], 0xEE);
        EXPECT_EQ(buffer[5], 0xEE);
    }
}

TEST(LinuxNetbios, NoNetClassMeansNoLana) {
    TempDir empty;
    auto netbios = MakeLinuxNetbios(empty.path().string());
    EXPECT_TRUE(netbios->EnumerateLanas().empty());
    EXPECT_EQ(GetMacAddress(*netbios), "");
}

TEST(LinuxNetbios, ThisMachineGivesAStableAddressText) {
    const std::string text = GetMacAddress();
    EXPECT_EQ(GetMacAddress(), text);
    // One address takes 17 characters, twelve digits and five hyphens, and several follow each
    // other without a separator, so two take 34. Empty text passes too, for a machine without an
    // adapter.
    ASSERT_EQ(text.size() % 17, 0u) << text;
    const std::regex addressShape("([0-9A-F]{2}-){5}[0-9A-F]{2}");
    for (std::size_t i = 0; i < text.size(); i += 17) {
        EXPECT_TRUE(std::regex_match(text.substr(i, 17), addressShape)) << text;
    }
}

}  // namespace
