// KDF_TREE over a caller's HMAC object, shared by tv_crypt_kdf_tree and the TLSTREE states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../../tv_crypt.h"

namespace tv_crypt {

int kdfTreeWithHmac(tv_crypt_hmac* hmac, const uint8_t* key, size_t keyLength, const uint8_t* label,
                    size_t labelLength, unsigned r, uint64_t L, uint64_t offset, uint64_t length,
                    uint8_t* out);

}  // namespace tv_crypt
