/*
 * Hashes the whole input in a single EVP_Digest call and turns a refusal or an unexpected digest
 * length into an exception.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "support/Md5.h"

namespace varnelle {

std::array<std::uint8_t, 16> Md5(std::string_view bytes) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
        size != digest.size()) {
        throw std::runtime_error("MD5 is not available");
    }
    return digest;
}

}  // namespace varnelle
