// CTR_DRBG (SP 800-90A, with derivation function) over Kuznyechik that feeds the masked key
// schedules of the block ciphers. One per context, serialised by its own mutex.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct tv_crypt_ctx;

namespace tv_crypt {

struct Drbg {
    uint8_t key[32];
    uint8_t v[16];
    uint32_t reseedCounter;
    uint8_t roundKeys[10][16];  // plain Kuznyechik schedule of key
    pthread_mutex_t mutex;
    bool mutexReady;
};

// 0, or 17 when the mutex cannot be made.
int drbgInstantiate(Drbg* drbg, const uint8_t entropy[32], const uint8_t nonce[8],
                    const uint8_t personalisation[8]);
// 0, or 17 when the mutex wait fails. Reseeds from ctx->rng (else the OS) every 10000 calls.
int drbgGenerate(tv_crypt_ctx* ctx, uint8_t* out, size_t length);
// Closes the mutex and wipes the state.
void drbgUninstantiate(Drbg* drbg);

}  // namespace tv_crypt
