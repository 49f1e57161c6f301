// The engine lock: one CRYPTO_RWLOCK from engine creation to destruction.
#include "util/lock.h"

#include <openssl/crypto.h>

namespace {
// Atomic so the lazy table getters on any thread can read it. It is null before tv_eng_lock_new
// and after tv_eng_lock_free, and while null every lock and unlock call returns 0.
std::atomic<CRYPTO_RWLOCK*> g_engineLock{nullptr};
}

extern "C" {

int tv_eng_lock_new(ENGINE* /*e*/) {
    CRYPTO_RWLOCK* lock = CRYPTO_THREAD_lock_new();
    if (lock == nullptr) {
        return 0;
    }
    g_engineLock.store(lock);
    return 1;
}

int tv_eng_lock_free(ENGINE* /*e*/) {
    // exchange clears the pointer in the same step that takes it, so later write-lock and unlock
    // calls return 0 instead of reaching a freed lock.
    CRYPTO_THREAD_lock_free(g_engineLock.exchange(nullptr));
    return 1;
}

int tv_eng_write_lock(void) {
    CRYPTO_RWLOCK* lock = g_engineLock.load();
    return lock != nullptr ? CRYPTO_THREAD_write_lock(lock) : 0;
}

int tv_eng_unlock(void) {
    CRYPTO_RWLOCK* lock = g_engineLock.load();
    return lock != nullptr ? CRYPTO_THREAD_unlock(lock) : 0;
}

}  // extern "C"
