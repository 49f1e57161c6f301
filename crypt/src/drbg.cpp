// CTR_DRBG with the derivation function (SP 800-90A 10.2, 10.3.2) over the plain Kuznyechik:
// 256-bit key, 128-bit block, seed length 48 bytes.
#include "drbg.h"

#include <cstring>

#include "context.h"

namespace tv_crypt {

namespace {

constexpr size_t kKeyLength = 32;
constexpr size_t kBlockLength = 16;
constexpr size_t kSeedLength = kKeyLength + kBlockLength;
constexpr int kReseedAttempts = 10;

// V = V + 1 as a 128-bit big-endian number.
void increment(uint8_t v[kBlockLength]) {
    for (size_t i = kBlockLength; i-- > 0;) {
        if (++v[i] != 0) {
            break;
        }
    }
}

void setKey(Drbg* drbg, const uint8_t key[kKeyLength]) {
    std::memcpy(drbg->key, key, kKeyLength);
    plainKuznyechikSetKey(&drbg->cipher, drbg->key);
}

// Block_Cipher_df to 48 bytes. Our inputs are never longer than one seed.
void derive(const uint8_t* input, size_t length, uint8_t out[kSeedLength]) {
    // IV (16) || L (4) || N (4) || input || 0x80 || zeros, to a multiple of the block.
    uint8_t chain[kBlockLength + 8 + kSeedLength + kBlockLength] = {};
    const size_t sLength = ((8 + length + 1 + kBlockLength - 1) / kBlockLength) * kBlockLength;
    uint8_t* s = chain + kBlockLength;
    s[0] = static_cast<uint8_t>(length >> 24);
    s[1] = static_cast<uint8_t>(length >> 16);
    s[2] = static_cast<uint8_t>(length >> 8);
    s[3] = static_cast<uint8_t>(length);
    s[7] = kSeedLength;
    std::memcpy(s + 8, input, length);
    s[8 + length] = 0x80;

    PlainKuznyechik cipher;
    uint8_t key[kKeyLength];
    for (size_t i = 0; i < kKeyLength; ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    plainKuznyechikSetKey(&cipher, key);

    // Three BCC chains, the i-th over (i as a 32-bit big-endian number, zero-padded) || S.
    uint8_t temp[kSeedLength];
    for (uint8_t i = 0; i < 3; ++i) {
        chain[3] = i;
        uint8_t value[kBlockLength] = {};
        for (size_t offset = 0; offset < kBlockLength + sLength; offset += kBlockLength) {
            for (size_t j = 0; j < kBlockLength; ++j) {
                value[j] ^= chain[offset + j];
            }
            plainKuznyechikEncrypt(&cipher, value, value);
        }
        std::memcpy(temp + kBlockLength * i, value, kBlockLength);
        wipe(value, sizeof value);
    }

    // K = the first 32 bytes, X = the last 16; X encrypted three times in succession.
    plainKuznyechikSetKey(&cipher, temp);
    uint8_t x[kBlockLength];
    std::memcpy(x, temp + kKeyLength, kBlockLength);
    for (size_t i = 0; i < 3; ++i) {
        plainKuznyechikEncrypt(&cipher, x, x);
        std::memcpy(out + kBlockLength * i, x, kBlockLength);
    }
    wipe(chain, sizeof chain);
    wipe(&cipher, sizeof cipher);
    wipe(temp, sizeof temp);
    wipe(x, sizeof x);
}

// CTR_DRBG_Update: three counter blocks under Key, XORed with the provided data (if any), become
// the new Key and V.
void update(Drbg* drbg, const uint8_t* provided) {
    uint8_t temp[kSeedLength];
    for (size_t i = 0; i < 3; ++i) {
        increment(drbg->v);
        plainKuznyechikEncrypt(&drbg->cipher, drbg->v, temp + kBlockLength * i);
    }
    if (provided != nullptr) {
        for (size_t i = 0; i < kSeedLength; ++i) {
            temp[i] ^= provided[i];
        }
    }
    setKey(drbg, temp);
    std::memcpy(drbg->v, temp + kKeyLength, kBlockLength);
    wipe(temp, sizeof temp);
}

// Fresh entropy: 32 bytes from rng (the OS when rng fails every attempt) and 16 from the OS.
int reseed(tv_crypt_ctx* ctx) {
    uint8_t material[kSeedLength];
    bool fromRng = false;
    for (int attempt = 0; attempt < kReseedAttempts && !fromRng; ++attempt) {
        fromRng = ctx->rng != nullptr && ctx->rng(material, kKeyLength) == 0;
    }
    if ((!fromRng && osRandom(material, kKeyLength) != 0) ||
        osRandom(material + kKeyLength, kBlockLength) != 0) {
        wipe(material, sizeof material);
        return TV_CRYPT_ERR_INTERNAL;
    }
    uint8_t seed[kSeedLength];
    derive(material, sizeof material, seed);
    update(&ctx->drbg, seed);
    ctx->drbg.reseedCounter = 1;
    wipe(material, sizeof material);
    wipe(seed, sizeof seed);
    return TV_CRYPT_OK;
}

}  // namespace

int drbgInstantiate(Drbg* drbg, const uint8_t entropy[32], const uint8_t nonce[8],
                    const uint8_t personalisation[8]) {
    std::memset(drbg, 0, sizeof *drbg);
    if (pthread_mutex_init(&drbg->mutex, nullptr) != 0) {
        return TV_CRYPT_ERR_INTERNAL;
    }
    drbg->mutexReady = true;

    uint8_t material[kSeedLength];
    std::memcpy(material, entropy, 32);
    std::memcpy(material + 32, nonce, 8);
    std::memcpy(material + 40, personalisation, 8);
    uint8_t seed[kSeedLength];
    derive(material, sizeof material, seed);
    const uint8_t zeroKey[kKeyLength] = {};
    setKey(drbg, zeroKey);
    update(drbg, seed);
    drbg->reseedCounter = 1;
    wipe(material, sizeof material);
    wipe(seed, sizeof seed);
    return TV_CRYPT_OK;
}

int drbgGenerate(tv_crypt_ctx* ctx, uint8_t* out, size_t length) {
    if (out == nullptr && length != 0) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    Drbg* drbg = &ctx->drbg;
    if (pthread_mutex_lock(&drbg->mutex) != 0) {
        return TV_CRYPT_ERR_INTERNAL;
    }
    if (drbg->reseedCounter > kDrbgReseedInterval) {
        const int rc = reseed(ctx);
        if (rc != TV_CRYPT_OK) {
            pthread_mutex_unlock(&drbg->mutex);
            return rc;
        }
    }
    uint8_t block[kBlockLength];
    while (length != 0) {
        increment(drbg->v);
        plainKuznyechikEncrypt(&drbg->cipher, drbg->v, block);
        const size_t take = length < kBlockLength ? length : kBlockLength;
        std::memcpy(out, block, take);
        out += take;
        length -= take;
    }
    wipe(block, sizeof block);
    update(drbg, nullptr);
    ++drbg->reseedCounter;
    pthread_mutex_unlock(&drbg->mutex);
    return TV_CRYPT_OK;
}

void drbgUninstantiate(Drbg* drbg) {
    if (drbg->mutexReady) {
        pthread_mutex_destroy(&drbg->mutex);
    }
    wipe(drbg, sizeof *drbg);
}

}  // namespace tv_crypt
