// MGM (RFC 9058) pieces: counters, associated data and the running authentication sum. The
// library keeps the sum up to date; it has no operation that completes the tag.
#include <cstring>

#include "../context.h"
#include "cipher_object.h"
#include "gf_mul.h"

namespace tv_crypt {

namespace {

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
    const bool clmul = c->ctx->has_clmul != 0;
    if (n == 16) {
        (clmul ? gfMul128Clmul : gfMul128Serial)(h, block, product);
    } else {
        (clmul ? gfMul64Clmul : gfMul64Serial)(h, block, product);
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
