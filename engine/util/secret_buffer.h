// The engine's wiping container for key bytes (private scalars, derived secrets): a byte vector
// that is cleansed before its memory goes. Used by the software GOST keys and the token keys.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <vector>

namespace tveng {

struct SecretBuffer {
    SecretBuffer() = default;
    explicit SecretBuffer(size_t n) : bytes(n) {}
    ~SecretBuffer() { wipe(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    // Cleanses and empties; the buffer can be filled again.
    void wipe() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
        bytes.clear();
    }

    std::vector<unsigned char> bytes;
};

}  // namespace tveng
