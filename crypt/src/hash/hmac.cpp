// tv_crypt HMAC (RFC 2104) over the library's hash objects.
#include <cstring>

#include "../context.h"
#include "hash.h"

// Holds one HMAC run over an owned hash object; tv_crypt_hmac_free releases that hash together
// with this struct.
struct tv_crypt_hmac {
    tv_crypt_ctx* ctx;
    tv_crypt_hash* hash;
    uint8_t key[64];  // the key zero-padded to the block size
    size_t blockSize;
    bool active;
};

using namespace tv_crypt;

namespace {

// Starts the hash over key ^ pad, one block.
void startPadded(tv_crypt_hmac* hmac, uint8_t pad) {
    uint8_t block[64];
    for (size_t i = 0; i < hmac->blockSize; ++i) {
        block[i] = hmac->key[i] ^ pad;
    }
    // Restarting the hash here lets the same hash object serve the inner pass and then the outer
    // pass. Only the first blockSize bytes of block are built and hashed.
    tv_crypt_hash_init(hmac->hash);
    tv_crypt_hash_update(hmac->hash, block, hmac->blockSize);
    wipe(block, sizeof block);
}

}  // namespace

extern "C" int tv_crypt_hmac_new(tv_crypt_ctx* ctx, int type, tv_crypt_hmac** out) {
    if (ctx == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    tv_crypt_hash* hash = nullptr;
    const int rc = tv_crypt_hash_new(ctx, type, &hash);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    // If the allocation fails, the hash object just created is freed so that nothing is left
    // behind.
    auto* hmac = static_cast<tv_crypt_hmac*>(ctxAlloc(ctx, sizeof(tv_crypt_hmac)));
    if (hmac == nullptr) {
        tv_crypt_hash_free(hash);
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    std::memset(hmac, 0, sizeof *hmac);
    hmac->ctx = ctx;
    hmac->hash = hash;
    // blockSize is the length of the padded key block that both passes start with.
    hmac->blockSize = hashBlockSize(type);
    *out = hmac;
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_hmac_init(tv_crypt_hmac* hmac, const uint8_t* key, size_t key_length) {
    if (hmac == nullptr || key == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (key_length == 0) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    // Clearing first gives the zero padding up to the block size: a 10-byte key with a 64-byte
    // block leaves bytes 10..63 zero.
    std::memset(hmac->key, 0, sizeof hmac->key);
    if (key_length > hmac->blockSize) {
        // Keys longer than a block are replaced by their digest. digestLength starts as the room
        // available in key.
        size_t digestLength = sizeof hmac->key;
        tv_crypt_hash_init(hmac->hash);
        tv_crypt_hash_update(hmac->hash, key, key_length);
        tv_crypt_hash_final(hmac->hash, hmac->key, &digestLength);
    } else {
        std::memcpy(hmac->key, key, key_length);
    }
    // The inner pass starts with key ^ 0x36, and update then appends the message.
    startPadded(hmac, 0x36);
    hmac->active = true;
    return TV_CRYPT_OK;
}

extern "C" void tv_crypt_hmac_update(tv_crypt_hmac* hmac, const uint8_t* data, size_t length) {
    // Updates made before init or after final are dropped without an error.
    if (hmac == nullptr || !hmac->active) {
        return;
    }
    tv_crypt_hash_update(hmac->hash, data, length);
}

extern "C" int tv_crypt_hmac_final(tv_crypt_hmac* hmac, uint8_t* out, size_t* length) {
    if (hmac == nullptr || length == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!hmac->active) {
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    const size_t size = hmac->hash->outSize;
    // A null out only asks for the digest size.
    if (out == nullptr) {
        *length = size;
        return TV_CRYPT_OK;
    }
    if (*length < size) {
        *length = size;
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    uint8_t inner[kMaxDigestSize];
    size_t innerLength = sizeof inner;
    // inner = H((key ^ 0x36) || message). The outer pass then hashes (key ^ 0x5c) || inner into
    // out.
    tv_crypt_hash_final(hmac->hash, inner, &innerLength);
    startPadded(hmac, 0x5c);
    tv_crypt_hash_update(hmac->hash, inner, innerLength);
    wipe(inner, sizeof inner);
    tv_crypt_hash_final(hmac->hash, out, length);
    // The run is over, so a new message needs init again with the key.
    hmac->active = false;
    return TV_CRYPT_OK;
}

extern "C" void tv_crypt_hmac_free(tv_crypt_hmac* hmac) {
    if (hmac == nullptr) {
        return;
    }
    // ctx is read before the wipe, because the wipe clears the whole struct, including ctx and the
    // padded key.
    tv_crypt_ctx* ctx = hmac->ctx;
    tv_crypt_hash_free(hmac->hash);
    wipe(hmac, sizeof *hmac);
    ctxFree(ctx, hmac);
}
