// Mutex object over CRYPTO_RWLOCK.
#include "util/mutex.h"

#include <openssl/err.h>

#include "util/errors.h"
#include "util/lock.h"

using namespace tveng;

namespace {
// One table shared by every MtxObj. It is filled on first use under the engine lock, so it stays
// empty while no engine lock exists.
LazyTable<MtxOps> g_table;

const MtxOps* mtxTable() {
    return lazyTable(g_table, [](MtxOps& ops) {
        ops.free = tv_eng_mtx_free;
        ops.lock = tv_eng_mtx_lock;
        ops.unlock = tv_eng_mtx_unlock;
    });
}
}  // namespace

// A mutex object with the table but no instance: lock and unlock on it return 0, and free returns
// at once. ops is null when the table could not be filled.
MtxObj tv_eng_mtx_null() {
    return MtxObj{mtxTable(), nullptr};
}

// The result is either a full pair or all-NULL. A null table stops creation before anything is
// allocated.
MtxObj tv_eng_mtx_init() {
    const MtxOps* ops = mtxTable();
    if (ops == nullptr) {
        return MtxObj{nullptr, nullptr};
    }
    // Zeroed, so lock is null until set below.
    auto* inst = static_cast<MtxInst*>(OPENSSL_zalloc(sizeof(MtxInst)));
    if (inst == nullptr) {
        return MtxObj{nullptr, nullptr};
    }
    inst->lock = CRYPTO_THREAD_lock_new();
    if (inst->lock == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        OPENSSL_free(inst);
        return MtxObj{nullptr, nullptr};
    }
    return MtxObj{ops, inst};
}

// Frees only the instance and leaves ops, so the object ends up like tv_eng_mtx_null's. Because
// inst is cleared, a second call returns at once.
void tv_eng_mtx_free(MtxObj* m) {
    if (m == nullptr || m->inst == nullptr) {
        return;
    }
    CRYPTO_THREAD_lock_free(m->inst->lock);
    OPENSSL_free(m->inst);
    m->inst = nullptr;
}

// Gives 1 only when there is an instance and its lock was taken. A null, empty or freed object
// gives 0.
int tv_eng_mtx_lock(MtxObj* m) {
    return m != nullptr && m->inst != nullptr && CRYPTO_THREAD_write_lock(m->inst->lock) == 1 ? 1
                                                                                              : 0;
}

int tv_eng_mtx_unlock(MtxObj* m) {
    return m != nullptr && m->inst != nullptr && CRYPTO_THREAD_unlock(m->inst->lock) == 1 ? 1 : 0;
}
