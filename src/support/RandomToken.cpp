/*
 * Draws 16 bytes from the operating system and spells them as text; a failed draw ends in an
 * exception, so the zeroed array never becomes a token.
 */
#include "support/RandomToken.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <stdexcept>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <sys/random.h>
#endif

namespace varnelle {

namespace {
bool FillRandom(unsigned char* data, std::size_t size) {
#ifdef _WIN32
    return BCryptGenRandom(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    std::size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // carries on from done.
        const ssize_t got = ::getrandom(data + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
#endif
}
}  // namespace

std::string NewRandomToken() {
    std::array<unsigned char, 16> bytes{};
    if (!FillRandom(bytes.data(), bytes.size()))
        throw std::runtime_error("the system's random source failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // High half first: the byte 0x3F becomes "3f".
        token += kHex[b >> 4];
        token += kHex[b & 0xF];
    }
    return token;
}

}  // namespace varnelle
