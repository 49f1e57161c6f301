// KDF_TREE_GOSTR3411_2012_256: HMAC-Streebog-256 over [i] || label || 0x00 || seed || [L].
#include <cstring>

#include "../context.h"
#include "kdf_internal.h"

namespace tv_crypt {

int kdfTreeWithHmac(tv_crypt_hmac* hmac, const uint8_t* key, size_t keyLength, const uint8_t* label,
                    size_t labelLength, unsigned r, uint64_t L, uint64_t offset, uint64_t length,
                    uint8_t* out) {
    // L is in bytes, but [L] encodes it in bits, big-endian, in the fewest bytes. For L = 32 that
    // is 256 bits, so the field is 0x01 0x00.
    const uint64_t bits = L * 8;
    uint8_t lenField[8];
    // The fewest bytes that hold L in bits (at least one, at most eight).
    size_t lenBytes = 1;
    while (lenBytes < sizeof lenField && (bits >> (8 * lenBytes)) != 0) {
        ++lenBytes;
    }
    for (size_t i = 0; i < lenBytes; ++i) {
        lenField[i] = uint8_t(bits >> (8 * (lenBytes - 1 - i)));
    }
    uint8_t block[32];
    // Block counters start at 1. The offset picks where the output begins: offset 40 starts at
    // block 2 and skips its first 8 bytes.
    uint64_t index = offset / 32 + 1;
    size_t skip = size_t(offset % 32);
    int rc = TV_CRYPT_OK;
    while (length > 0) {
        uint8_t counter[4];
        for (int i = 0; i < 4; ++i) {
            counter[i] = uint8_t(index >> (8 * (3 - i)));
        }
        // The HMAC is keyed again for every block, because each final ends its run.
        rc = tv_crypt_hmac_init(hmac, key, keyLength);
        if (rc != TV_CRYPT_OK) {
            break;
        }
        // Only the low r bytes of the big-endian counter are hashed.
        tv_crypt_hmac_update(hmac, counter + 4 - r, r);
        tv_crypt_hmac_update(hmac, label, labelLength);
        tv_crypt_hmac_update(hmac, lenField, lenBytes);
        size_t blockLength = sizeof block;
        rc = tv_crypt_hmac_final(hmac, block, &blockLength);
        if (rc != TV_CRYPT_OK) {
            break;
        }
        // Only the first block can have a skip, and only the last can be partial.
        const size_t take = size_t(length < 32 - skip ? length : 32 - skip);
        std::memcpy(out, block + skip, take);
        out += take;
        length -= take;
        skip = 0;
        ++index;
    }
    wipe(block, sizeof block);
    return rc;
}

}  // namespace tv_crypt

extern "C" int tv_crypt_kdf_tree(tv_crypt_ctx* ctx, const uint8_t* key, size_t key_length,
                                 const uint8_t* label_block, size_t label_block_length, unsigned r,
                                 uint64_t L, uint64_t offset, uint64_t length, uint8_t* out) {
    if (r < 1 || r > 4 || ctx == nullptr || key == nullptr || label_block == nullptr ||
        out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (key_length == 0 || label_block_length == 0) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    // Checks that offset + length fits within L without computing the sum, which could overflow.
    if (L < offset || L < length || L - offset < length) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    // An r-byte counter allows 2^(8r) - 1 blocks of 32 bytes, so r = 1 caps L at 8160.
    const uint64_t maxBlocks = (uint64_t(1) << (8 * r)) - 1;
    if (L > maxBlocks * 32) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    tv_crypt_hmac* hmac = nullptr;
    int rc = tv_crypt_hmac_new(ctx, TV_CRYPT_HASH_STREEBOG_256, &hmac);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    rc = tv_crypt::kdfTreeWithHmac(hmac, key, key_length, label_block, label_block_length, r, L,
                                   offset, length, out);
    tv_crypt_hmac_free(hmac);
    return rc;
}
