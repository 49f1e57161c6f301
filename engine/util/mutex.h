// The engine's mutex object (operations table + instance): exclusive lock over a CRYPTO_RWLOCK.
// Used by session objects without a caller lock and by the crypt-context guard.
#pragma once

#include <openssl/crypto.h>

namespace tveng {

struct MtxInst {
    CRYPTO_RWLOCK* lock;
};

struct MtxObj;
struct MtxOps {
    void (*free)(MtxObj*);
    int (*lock)(MtxObj*);
    int (*unlock)(MtxObj*);
};

struct MtxObj {
    const MtxOps* ops;
    MtxInst* inst;
};

}  // namespace tveng

// All-NULL pair on failure.
tveng::MtxObj tv_eng_mtx_init();
tveng::MtxObj tv_eng_mtx_null();
void tv_eng_mtx_free(tveng::MtxObj* m);
int tv_eng_mtx_lock(tveng::MtxObj* m);
int tv_eng_mtx_unlock(tveng::MtxObj* m);
