// MD5 through the system's cryptography provider (BCrypt), so no library travels with the client.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "support/Md5.h"

namespace varnelle {

namespace {

// Closes the provider on every way out, the throw included; a handle still null after a failed
// open is skipped.
struct AlgorithmHandle {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~AlgorithmHandle() {
        if (handle != nullptr) BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct HashHandle {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~HashHandle() {
        if (handle != nullptr) BCryptDestroyHash(handle);
    }
};

// Warnings and errors have the top bit set, so they are negative and count as failure.
bool Ok(NTSTATUS status) { return status >= 0; }

}  // namespace

std::array<std::uint8_t, 16> Md5(std::string_view bytes) {
    std::array<std::uint8_t, 16> digest{};
    // Declared before hash and so destroyed after it: the hash object must go before the provider
    // it was created from.
    AlgorithmHandle algorithm;
    HashHandle hash;
    // BCryptHashData takes a ULONG length; longer inputs go in pieces.
    bool ok = Ok(BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
              Ok(BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0));
    // An empty input skips the loop and gets its digest from the finish call alone. A piece is at
    // most 1 GiB, so 2.5 GiB go in as 1, 1 and 0.5.
    while (ok && !bytes.empty()) {
        const ULONG piece = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(bytes.size());
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        ok = Ok(BCryptHashData(hash.handle, data, piece, 0));
        bytes.remove_prefix(piece);
    }
    if (!ok || !Ok(BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        throw std::runtime_error("MD5 is not available");
    }
    return digest;
}

}  // namespace varnelle
