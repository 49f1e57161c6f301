// CTR_DRBG (SP 800-90A, with derivation function) over Kuznyechik that feeds the masked key
// schedules of the block ciphers. One per context, serialised by its own mutex.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "drbg/plain_kuznyechik.h"

struct tv_crypt_ctx;

namespace tv_crypt {

constexpr uint32_t kDrbgReseedInterval = 10000;  // generate calls between reseeds

struct Drbg {
    uint8_t key[32];
    uint8_t v[16];
    uint32_t reseedCounter;  // 1 after (re)seeding; a reseed comes when it exceeds the interval
    PlainKuznyechik cipher;  // round keys of key
    pthread_mutex_t mutex;
    bool mutexReady;
};

// 0, or 17 when the mutex cannot be made.
int drbgInstantiate(Drbg* drbg, const uint8_t entropy[32], const uint8_t nonce[8],
                    const uint8_t personalisation[8]);
// 0, 3 for a NULL buffer with a non-zero length, or 17 when the mutex wait fails (or, at a
// reseed, when even the operating system gives no random bytes). Reseeds from ctx->rng (else
// the OS) once the counter exceeds the interval.
int drbgGenerate(tv_crypt_ctx* ctx, uint8_t* out, size_t length);
// Closes the mutex and wipes the state.
void drbgUninstantiate(Drbg* drbg);

}  // namespace tv_crypt
