// The Windows layers of support/ against the system they run on (Wine here, with code page 936).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "../testing/TempDir.h"
#include "support/CodePage.h"
#include "support/ExeDir.h"
#include "support/HardSn.h"
#include "support/LinkOpener.h"
#include "support/LinkOpenerWin.h"
#include "support/Md5.h"
#include "support/NetbiosLayer.h"

using namespace varnelle;

namespace {

TEST(CodePageWin, SystemCodePageIsTheAnsiCodePage) {
    // The suite runs Wine with LANG=zh_CN.UTF-8, which gives the terminals' code page.
    ASSERT_EQ(GetACP(), 936u) << "run with a zh_CN locale (LANG=zh_CN.UTF-8)";
    SetLocalCodePageForTesting("");
    EXPECT_EQ(LocalCodePage().Name(), "GBK");
    EXPECT_EQ(Utf8ToLocal("\xE5\x8D\xB8\xE8\xBD\xBD\xE6\x88\x90\xE5\x8A\x9F"), "\xD0\xB6\xD4\xD8\xB3\xC9\xB9\xA6");
    EXPECT_EQ(LocalToUtf8("\xBF\xA8"), "\xE5\x8D\xA1");
}

TEST(ExeDirWin, IsTheFolderOfThisProgram) {
    SetExecutableDirectoryForTesting("");
    const std::string dir = ExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '\\');
    EXPECT_TRUE(std::filesystem::exists(dir + "support_win_tests.exe")) << dir;
}

// Forwards to the system's NetBIOS and keeps the addresses its status requests wrote.
class RecordingNetbios : public INetbios {
public:
    std::vector<std::uint8_t> EnumerateLanas() override { return system_->EnumerateLanas(); }
    std::uint8_t Reset(std::uint8_t lana) override { return system_->Reset(lana); }
    std::uint8_t AdapterStatus(std::uint8_t lana, AdapterStatusBuffer& buffer) override {
        const std::uint8_t code = system_->AdapterStatus(lana, buffer);
        codes.push_back(code);
        addresses.emplace_back(buffer.begin(), buffer.begin() + 6);
        return code;
    }
    std::vector<std::uint8_t> codes;
    std::vector<std::vector<std::uint8_t>> addresses;

private:
    std::unique_ptr<INetbios> system_ = MakeSystemNetbios();
};

std::string AddressText(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char hex[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X-", b);
        text += hex;
    }
    text.pop_back();
    return text;
}

// The hardware addresses of this machine's interfaces, as Linux lists them (Wine's Z: drive).
std::set<std::string> MachineAddresses() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("Z:\\sys\\class\\net", ec)) {
        std::ifstream in(entry.path() / "address");
        std::string line;
        if (!std::getline(in, line)) continue;
        for (char& c : line) {
            if (c == ':') c = '-';
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        }
        out.insert(line);
    }
    return out;
}

TEST(NetbiosWin, GivesThisMachinesAdapterAndTheSerialOfIt) {
    RecordingNetbios netbios;
    const std::string text = GetMacAddress(netbios);
    if (netbios.addresses.empty()) GTEST_SKIP() << "NetBIOS lists no adapter on this machine";

    // Every status request succeeded with an address of one of this machine's interfaces.
    const std::set<std::string> machine = MachineAddresses();
    for (size_t i = 0; i < netbios.addresses.size(); ++i) {
        EXPECT_EQ(netbios.codes[i], 0) << "LANA " << i;
        EXPECT_EQ(machine.count(AddressText(netbios.addresses[i])), 1u) << AddressText(netbios.addresses[i]);
    }
    // All requests succeed, so the text is the last LANA's address alone.
    EXPECT_EQ(text, AddressText(netbios.addresses.back()));

    // The serial of the system layer is the digest of that address and the salt.
    const std::string input = text + std::string(SerialSalt());
    std::string expected;
    char hex[3];
    for (std::uint8_t b : Md5(input)) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        expected += hex;
    }
    EXPECT_EQ(GetClientSerial(), expected);
}

TEST(LinkOpenerWin, OpensTheLinkThroughTheShell) {
    varnelle::testing::TempDir dir;
    const std::filesystem::path marker = dir.path() / "opened.txt";
    const std::filesystem::path script = dir.path() / "open.bat";
    varnelle::testing::WriteFile(script, "@echo opened> \"" + marker.string() + "\"\r\n");
    SetLinkOwnerWindow(nullptr);
    OpenLink(script.string());
    // The shell starts the script on its own; wait for what it writes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (varnelle::testing::ReadFile(marker) != "opened\r\n" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(varnelle::testing::ReadFile(marker), "opened\r\n");
}

}  // namespace
