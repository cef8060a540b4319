// The adapter list through Netbios of netapi32, request by request as the address needs it.
#include <windows.h>
// After windows.h, whose types it uses.
#include <nb30.h>

#include <cstring>

#include "support/NetbiosLayer.h"

namespace varnelle {

namespace {

// The request block holds two pointers and a handle, so its size follows the pointer size: 64 bytes
// for the 32-bit build, 96 for the 64-bit one (8-byte alignment, a longer reserved field).
static_assert(sizeof(void*) != 4 || sizeof(NCB) == 64,
              "the NetBIOS request block is 64 bytes on 32-bit Windows");
static_assert(sizeof(void*) != 8 || sizeof(NCB) == 96,
              "the NetBIOS request block is 96 bytes on 64-bit Windows");
static_assert(sizeof(LANA_ENUM) == 256, "count byte and up to 255 LANA numbers");
static_assert(sizeof(ADAPTER_STATUS) + sizeof(NAME_BUFFER) == std::tuple_size_v<AdapterStatusBuffer>,
              "status record and one name entry");

class WinNetbios final : public INetbios {
public:
    std::vector<std::uint8_t> EnumerateLanas() override {
        LANA_ENUM lanas;
        std::memset(&lanas, 0, sizeof lanas);
        NCB ncb;
        std::memset(&ncb, 0, sizeof ncb);
        ncb.ncb_command = NCBENUM;
        ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
        ncb.ncb_length = sizeof lanas;
        // The return code is not looked at: a failed enumeration leaves the count at zero.
        Netbios(&ncb);
        return std::vector<std::uint8_t>(lanas.lana, lanas.lana + lanas.length);
    }

    std::uint8_t Reset(std::uint8_t lana) override {
        NCB ncb;
        std::memset(&ncb, 0, sizeof ncb);
        ncb.ncb_command = NCBRESET;
        ncb.ncb_lana_num = lana;
        return Netbios(&ncb);
    }

    std::uint8_t AdapterStatus(std::uint8_t lana, AdapterStatusBuffer& buffer) override {
        NCB ncb;
        std::memset(&ncb, 0, sizeof ncb);
        ncb.ncb_command = NCBASTAT;
        ncb.ncb_lana_num = lana;
        std::memcpy(ncb.ncb_callname, "*               ", NCBNAMSZ);
        ncb.ncb_buffer = buffer.data();
        ncb.ncb_length = static_cast<WORD>(buffer.size());
        return Netbios(&ncb);
    }
};

}  // namespace

std::unique_ptr<INetbios> MakeSystemNetbios() { return std::make_unique<WinNetbios>(); }

}  // namespace varnelle
