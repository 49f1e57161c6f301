// Helpers shared by the key wrap families (RFC 4357 wrap, KExp15/KImp15): a cipher handle that
// resets and frees itself, and the tag comparison of the unwrap side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../../tv_crypt.h"

namespace tv_crypt {

struct CipherDeleter {
    void operator()(tv_crypt_cipher* c) const {
        tv_crypt_cipher_reset(c);
        tv_crypt_cipher_free(c);
    }
};
using CipherPtr = std::unique_ptr<tv_crypt_cipher, CipherDeleter>;

// Compares in time independent of where the bytes differ.
inline bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) {
        diff |= uint8_t(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace tv_crypt
