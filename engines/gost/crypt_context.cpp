// The engine's tv_crypt context: randomness from OpenSSL (private keys from its private
// generator), memory from the process heap.
#include "crypt_context.h"

#include <openssl/rand.h>

#include <atomic>
#include <climits>

namespace {
template <int (*Source)(unsigned char*, int)>
int opensslRandom(uint8_t* buffer, size_t length) {
    while (length > 0) {
        const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        if (Source(buffer, chunk) != 1) {
            return 1;
        }
        buffer += chunk;
        length -= static_cast<size_t>(chunk);
    }
    return 0;
}

// Made on first use and freed with the engine. Nothing here has a destructor: OpenSSL's exit
// handler destroys the engine after the static objects of this library are gone. No lock is held
// while a context is made: making one takes random bytes, and OpenSSL's random takes its engine
// lock, which OpenSSL holds when it destroys the engine.
std::atomic<tv_crypt_ctx*> g_ctx{nullptr};

}  // namespace

tv_crypt_ctx* gost_crypt_ctx() {
    tv_crypt_ctx* ctx = g_ctx.load(std::memory_order_acquire);
    if (ctx != nullptr) {
        return ctx;
    }
    const tv_crypt_callbacks callbacks{opensslRandom<RAND_bytes>, opensslRandom<RAND_priv_bytes>,
                                       nullptr, nullptr};
    tv_crypt_ctx* fresh = nullptr;
    if (tv_crypt_ctx_new(&callbacks, &fresh) != TV_CRYPT_OK) {
        return nullptr;
    }
    // Threads that made one at the same time keep the first stored.
    if (g_ctx.compare_exchange_strong(ctx, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return fresh;
    }
    tv_crypt_ctx_free(fresh);
    return ctx;
}

void gost_crypt_ctx_free() {
    tv_crypt_ctx_free(g_ctx.exchange(nullptr, std::memory_order_acq_rel));
}

int gost_crypt_reason(int rc, int fallback) {
    switch (rc) {
        case TV_CRYPT_ERR_NO_MEMORY:
            return ERR_R_MALLOC_FAILURE;
        case TV_CRYPT_ERR_RNG_FAILED:
        case TV_CRYPT_ERR_RNG_NOT_SET:
            return GOST_R_RNG_ERROR;
        default:
            return fallback;
    }
}

namespace gost_crypt {

CipherPtr newCipher(int algorithm, int* rc) {
    tv_crypt_ctx* ctx = gost_crypt_ctx();
    tv_crypt_cipher* cipher = nullptr;
    *rc = ctx == nullptr ? TV_CRYPT_ERR_INTERNAL : tv_crypt_cipher_new(ctx, algorithm, &cipher);
    return CipherPtr(*rc == TV_CRYPT_OK ? cipher : nullptr);
}

bool dupCipher(const CipherPtr& source, CipherPtr* copy) {
    copy->reset();
    if (!source) {
        return true;
    }
    tv_crypt_cipher* duplicate = nullptr;
    const int rc = tv_crypt_cipher_dup(source.get(), &duplicate);
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, ERR_R_INTERNAL_ERROR);
        return false;
    }
    copy->reset(duplicate);
    return true;
}

}  // namespace gost_crypt
