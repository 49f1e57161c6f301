// Lazily made tv_crypt context: flag tested before and after taking the crypt mutex.
#include "util/crypt_context.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>

#include "util/errors.h"
#include "util/mutex.h"

namespace {

tveng::MtxObj g_cryptMutex{nullptr, nullptr};
tv_crypt_ctx* g_crypt = nullptr;
// Set to 1 once g_crypt is made. The release store and acquire loads let readers use g_crypt
// without the mutex.
std::atomic<uint32_t> g_cryptMade{0};

int randSource(uint8_t* buffer, size_t length) {
    // RAND_bytes takes an int length, so longer requests fail. The function returns 0 when the
    // buffer was filled and 1 otherwise.
    if (length > INT_MAX) {
        return 1;
    }
    return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 0 : 1;
}

void* cryptMalloc(size_t size) {
    return OPENSSL_malloc(size);
}

void cryptFree(void* pointer) {
    OPENSSL_free(pointer);
}

}  // namespace

namespace tveng {

int cryptGuardInit() {
    g_cryptMutex = tv_eng_mtx_init();
    g_cryptMade.store(0);
    return g_cryptMutex.inst != nullptr ? 1 : 0;
}

void cryptRelease() {
    tv_crypt_ctx_free(g_crypt);
    g_crypt = nullptr;
    // Resets the flag, so the next use after a new cryptGuardInit makes a fresh context.
    g_cryptMade.store(0);
    tv_eng_mtx_free(&g_cryptMutex);
    g_cryptMutex = tv_eng_mtx_null();
}

}  // namespace tveng

tv_crypt_ctx* tv_eng_get0_crypt() {
    if (g_cryptMade.load(std::memory_order_acquire) == 1) {
        return g_crypt;
    }
    // Before cryptGuardInit has made the mutex, the lock fails, which is reported as
    // engine_has_not_been_initialized.
    if (tv_eng_mtx_lock(&g_cryptMutex) != 1) {
        TVENG_ERR(tveng::engine_has_not_been_initialized);
        return nullptr;
    }
    bool ok = true;
    // Tested again under the mutex because another thread may have made the context meanwhile. On
    // failure the flag stays 0, so the next call tries again.
    if (g_cryptMade.load(std::memory_order_acquire) == 0) {
        const tv_crypt_callbacks callbacks{randSource, nullptr, cryptMalloc, cryptFree};
        const int rc = tv_crypt_ctx_new(&callbacks, &g_crypt);
        if (rc != TV_CRYPT_OK) {
            g_crypt = nullptr;
            TVENG_CRYPT_ERR(rc);
            ok = false;
        } else {
            g_cryptMade.store(1, std::memory_order_release);
        }
    }
    if (tv_eng_mtx_unlock(&g_cryptMutex) != 1 || !ok) {
        return nullptr;
    }
    return g_crypt;
}
