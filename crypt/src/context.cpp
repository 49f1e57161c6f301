// tv_crypt context: callback checks, DRBG instantiation and the memory helpers.
#include "context.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tv_crypt {

namespace {
// Personalisation string of the masking DRBG.
const uint8_t kPersonalisation[8] = {'T', 'V', 'C', 'R', 'Y', 'P', 'T', '1'};

// Non-x86 builds report no carry-less multiplication.
bool processorHasClmul() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("pclmul");
#else
    return false;
#endif
}
// Wipes the context and frees it through its own free callback.
void release(tv_crypt_ctx* ctx) {
    // The free callback is read before wipe zeroes the context, which would otherwise lose it.
    const tv_crypt_free_fn freeFn = ctx->free;
    wipe(ctx, sizeof *ctx);
    if (freeFn != nullptr) {
        freeFn(ctx);
    } else {
        std::free(ctx);
    }
}
}  // namespace

// Falls back to malloc when there is no context or no malloc callback; tv_crypt_ctx_new accepts
// the callbacks only as a pair, so ctxFree returns memory to the allocator that made it.
void* ctxAlloc(const tv_crypt_ctx* ctx, size_t size) {
    if (ctx != nullptr && ctx->malloc != nullptr) {
        return ctx->malloc(size);
    }
    return std::malloc(size);
}

void ctxFree(const tv_crypt_ctx* ctx, void* pointer) {
    // A null pointer is ignored, as free does.
    if (pointer == nullptr) {
        return;
    }
    if (ctx != nullptr && ctx->free != nullptr) {
        ctx->free(pointer);
    } else {
        std::free(pointer);
    }
}

void wipe(void* pointer, size_t length) {
    if (pointer == nullptr || length == 0) {
        return;
    }
    std::memset(pointer, 0, length);
    // The compiler must assume the asm reads the memory, so the stores above cannot be dropped.
    __asm__ __volatile__("" : : "r"(pointer) : "memory");
}

int maskBytes(tv_crypt_ctx* ctx, uint8_t* out, size_t length) {
    // Without a DRBG, meaning no rng was given at creation, no mask can be drawn.
    if (ctx == nullptr || !ctx->has_drbg) {
        return TV_CRYPT_ERR_RNG_NOT_SET;
    }
    return drbgGenerate(ctx, out, length);
}

int keyMaskBytes(tv_crypt_ctx* ctx, uint8_t* out, size_t length) {
    if (ctx == nullptr || !ctx->has_drbg) {
        return TV_CRYPT_ERR_RNG_NOT_SET;
    }
    // Requests larger than the 2048-byte pool go straight to the DRBG.
    if (length > sizeof ctx->pool) {
        return drbgGenerate(ctx, out, length);
    }
    if (out == nullptr && length != 0) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (pthread_mutex_lock(&ctx->pool_mutex) != 0) {
        return TV_CRYPT_ERR_INTERNAL;
    }
    // A short pool is refilled whole, and its remaining pool_left bytes are overwritten rather
    // than served; if the refill fails, the pool is wiped and emptied.
    if (ctx->pool_left < length) {
        const int rc = drbgGenerate(ctx, ctx->pool, sizeof ctx->pool);
        if (rc != TV_CRYPT_OK) {
            wipe(ctx->pool, sizeof ctx->pool);
            ctx->pool_left = 0;
            pthread_mutex_unlock(&ctx->pool_mutex);
            return rc;
        }
        ctx->pool_left = sizeof ctx->pool;
    }
    // Bytes are taken from the end: with pool_left 2048 and length 32, bytes 2016 to 2047 are
    // copied out and wiped, leaving pool_left 2016.
    ctx->pool_left -= length;
    std::memcpy(out, ctx->pool + ctx->pool_left, length);
    wipe(ctx->pool + ctx->pool_left, length);
    pthread_mutex_unlock(&ctx->pool_mutex);
    return TV_CRYPT_OK;
}

int osRandom(uint8_t* out, size_t length) {
    while (length > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances and asks again; EINTR
        // is retried.
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace tv_crypt

extern "C" int tv_crypt_ctx_new(const tv_crypt_callbacks* callbacks, tv_crypt_ctx** out) {
    using namespace tv_crypt;
    if (callbacks == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // A keygen rng needs the main rng, which is what seeds the DRBG.
    if (callbacks->keygen_rng != nullptr && callbacks->rng == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // malloc and free must be given together, so memory is always released by the allocator that
    // made it.
    if ((callbacks->malloc == nullptr) != (callbacks->free == nullptr)) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    void* memory = callbacks->malloc != nullptr ? callbacks->malloc(sizeof(tv_crypt_ctx))
                                                : std::malloc(sizeof(tv_crypt_ctx));
    if (memory == nullptr) {
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    // Zeroing leaves has_drbg false and pool_left 0, so the first keyMaskBytes call fills the
    // pool.
    std::memset(memory, 0, sizeof(tv_crypt_ctx));
    auto* ctx = static_cast<tv_crypt_ctx*>(memory);
    ctx->rng = callbacks->rng;
    ctx->keygen_rng = callbacks->keygen_rng != nullptr ? callbacks->keygen_rng : callbacks->rng;
    ctx->malloc = callbacks->malloc;
    ctx->free = callbacks->free;

    // The DRBG is made only with an rng: 32 entropy bytes come from it, an 8-byte nonce from the
    // operating system, plus the fixed personalisation string.
    if (ctx->rng != nullptr) {
        uint8_t entropy[32];
        uint8_t nonce[8];
        int rc = TV_CRYPT_OK;
        if (ctx->rng(entropy, sizeof entropy) != 0) {
            rc = TV_CRYPT_ERR_RNG_FAILED;
        } else if (osRandom(nonce, sizeof nonce) != 0) {
            rc = TV_CRYPT_ERR_RNG_FAILED;
        } else {
            rc = drbgInstantiate(&ctx->drbg, entropy, nonce, kPersonalisation);
        }
        wipe(entropy, sizeof entropy);
        wipe(nonce, sizeof nonce);
        if (rc != TV_CRYPT_OK) {
            release(ctx);
            return rc;
        }
        // has_drbg is set only once both the DRBG and the pool mutex exist, so tv_crypt_ctx_free
        // tears down only what was made.
        if (pthread_mutex_init(&ctx->pool_mutex, nullptr) != 0) {
            drbgUninstantiate(&ctx->drbg);
            release(ctx);
            return TV_CRYPT_ERR_INTERNAL;
        }
        ctx->has_drbg = true;
    }
    ctx->has_clmul = processorHasClmul() ? 1 : 0;
    *out = ctx;
    return TV_CRYPT_OK;
}

extern "C" void tv_crypt_ctx_free(tv_crypt_ctx* ctx) {
    using namespace tv_crypt;
    if (ctx == nullptr) {
        return;
    }
    // The mutex is destroyed, the pool wiped and the DRBG uninstantiated before release wipes and
    // frees the context itself.
    if (ctx->has_drbg) {
        pthread_mutex_destroy(&ctx->pool_mutex);
        wipe(ctx->pool, sizeof ctx->pool);
        drbgUninstantiate(&ctx->drbg);
    }
    release(ctx);
}
