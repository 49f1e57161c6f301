// Placeholder masking generator until the CTR_DRBG lands: draws straight from the OS.
#include "drbg.h"

#include <cstring>

#include "context.h"

namespace tv_crypt {

int drbgInstantiate(Drbg* drbg, const uint8_t[32], const uint8_t[8], const uint8_t[8]) {
    std::memset(drbg, 0, sizeof *drbg);
    if (pthread_mutex_init(&drbg->mutex, nullptr) != 0) {
        return TV_CRYPT_ERR_INTERNAL;
    }
    drbg->mutexReady = true;
    drbg->reseedCounter = 1;
    return TV_CRYPT_OK;
}

int drbgGenerate(tv_crypt_ctx*, uint8_t* out, size_t length) {
    return osRandom(out, length) == 0 ? TV_CRYPT_OK : TV_CRYPT_ERR_INTERNAL;
}

void drbgUninstantiate(Drbg* drbg) {
    if (drbg->mutexReady) {
        pthread_mutex_destroy(&drbg->mutex);
    }
    wipe(drbg, sizeof *drbg);
}

}  // namespace tv_crypt
