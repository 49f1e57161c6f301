// MGM (RFC 9058) pieces: counters, associated data and the running authentication sum. The
// library keeps the sum up to date; it has no operation that completes the tag.
#include <cstring>

#include "../context.h"
#include "cipher_object.h"

namespace tv_crypt {

namespace {

inline uint64_t load64be(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}
inline void store64be(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

// Bit-serial multiplication with a fixed pattern of operations (no branch on the data).
void gfMul128(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]) {
    const uint64_t ah = load64be(a);
    const uint64_t al = load64be(a + 8);
    const uint64_t bh = load64be(b);
    const uint64_t bl = load64be(b + 8);
    uint64_t rh = 0;
    uint64_t rl = 0;
    for (int i = 127; i >= 0; --i) {
        const uint64_t carry = 0 - (rh >> 63);
        rh = (rh << 1) | (rl >> 63);
        rl = (rl << 1) ^ (carry & 0x87);
        const uint64_t bit = i >= 64 ? (bh >> (i - 64)) & 1 : (bl >> i) & 1;
        const uint64_t mask = 0 - bit;
        rh ^= ah & mask;
        rl ^= al & mask;
    }
    store64be(out, rh);
    store64be(out + 8, rl);
}

void gfMul64(const uint8_t a[8], const uint8_t b[8], uint8_t out[8]) {
    const uint64_t av = load64be(a);
    const uint64_t bv = load64be(b);
    uint64_t r = 0;
    for (int i = 63; i >= 0; --i) {
        const uint64_t carry = 0 - (r >> 63);
        r = (r << 1) ^ (carry & 0x1B);
        r ^= av & (0 - ((bv >> i) & 1));
    }
    store64be(out, r);
}

inline void increment(uint8_t* p, size_t n) {
    for (size_t i = n; i-- > 0;) {
        if (++p[i] != 0) {
            break;
        }
    }
}

}  // namespace

void mgmAbsorbBlock(tv_crypt_cipher* c, const uint8_t* block) {
    const size_t n = c->n;
    uint8_t h[16];
    uint8_t product[16];
    encryptBlock(c, c->mgmAuth, h);
    if (n == 16) {
        gfMul128(h, block, product);
    } else {
        gfMul64(h, block, product);
    }
    for (size_t i = 0; i < n; ++i) {
        c->mgmSum[i] ^= product[i];
    }
    // The authentication counter advances in its left half.
    increment(c->mgmAuth, n / 2);
    wipe(h, sizeof h);
    wipe(product, sizeof product);
}

int mgmSetup(tv_crypt_cipher* c, const uint8_t* nonce, const uint8_t* aad, size_t aadLength) {
    const size_t n = c->n;
    if (n == 8 && aadLength > (uint64_t(1) << 29) - 1) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    if (aadLength != 0 && aad == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    uint8_t block[16];
    std::memcpy(block, nonce, n);
    block[0] &= 0x7f;
    encryptBlock(c, block, c->reg);
    block[0] |= 0x80;
    encryptBlock(c, block, c->mgmAuth);
    std::memset(c->mgmSum, 0, sizeof c->mgmSum);
    size_t done = 0;
    while (aadLength - done >= n) {
        mgmAbsorbBlock(c, aad + done);
        done += n;
    }
    if (done < aadLength) {
        std::memset(block, 0, sizeof block);
        std::memcpy(block, aad + done, aadLength - done);
        mgmAbsorbBlock(c, block);
    }
    c->mgmAadBytes = aadLength;
    c->mgmTextBytes = 0;
    wipe(block, sizeof block);
    return TV_CRYPT_OK;
}

}  // namespace tv_crypt
