// Internal view of a tv_crypt context: its callbacks, the masking DRBG and memory helpers that
// every family uses to allocate, wipe and draw mask material.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../tv_crypt.h"
#include "drbg.h"

struct tv_crypt_ctx {
    tv_crypt_rng_fn rng;
    tv_crypt_rng_fn keygen_rng;
    tv_crypt_malloc_fn malloc;
    tv_crypt_free_fn free;
    tv_crypt::Drbg drbg;  // instantiated only when rng is set
    bool has_drbg;
    // Mask material for key set-ups, drawn from the DRBG in larger pieces so that setting a key
    // costs a copy, not a DRBG call; used from the end, each piece wiped as it is taken.
    pthread_mutex_t pool_mutex;
    uint8_t pool[2048];
    size_t pool_left;
    uint8_t has_clmul;  // processor offers carry-less multiplication (MGM picks its multiplier)
};

namespace tv_crypt {

// Allocation through the context's callbacks; NULL on failure.
void* ctxAlloc(const tv_crypt_ctx* ctx, size_t size);
void ctxFree(const tv_crypt_ctx* ctx, void* pointer);

// Overwrites secret memory in a way the compiler cannot drop.
void wipe(void* pointer, size_t length);

// Draws mask material from the context's DRBG: 0, 16 when the context has no rng, 17 on a lock
// failure.
int maskBytes(tv_crypt_ctx* ctx, uint8_t* out, size_t length);

// Mask material for a key set-up, from the context's pool (refilled by one DRBG call when it runs
// short); the same results as maskBytes.
int keyMaskBytes(tv_crypt_ctx* ctx, uint8_t* out, size_t length);

// Random bytes from the operating system (getrandom); 0 on success.
int osRandom(uint8_t* out, size_t length);

}  // namespace tv_crypt
