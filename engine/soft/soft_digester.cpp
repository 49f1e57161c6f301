// Software digester over tv_crypt_hash.
#include "soft/soft_digester.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <tv_crypt.h>

#include "crypto/id_maps.h"
#include "util/crypt_context.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// The base table has only the free slot; the soft table starts from it and overrides free.
LazyTable<DigesterOps> g_baseTable;
LazyTable<DigesterOps> g_softTable;

// Frees only the instance block; digesterNull objects have a null instance, so for them this does
// nothing.
void baseFree(DigesterObj* d) {
    if (d != nullptr && d->inst != nullptr) {
        OPENSSL_free(d->inst);
        d->inst = nullptr;
    }
}

void fillBase(DigesterOps& ops) {
    ops.free = baseFree;
}

// Owns one tv_crypt hash object, freed together with the instance by softFree.
struct SoftInst {
    tv_crypt_hash* hash;
};

// Frees the hash before the block that points to it, then nulls inst so a second call returns at
// once.
void softFree(DigesterObj* d) {
    if (d == nullptr || d->inst == nullptr) {
        return;
    }
    auto* inst = static_cast<SoftInst*>(d->inst);
    tv_crypt_hash_free(inst->hash);
    OPENSSL_free(inst);
    d->inst = nullptr;
}

// Duplicates the running hash state, so the copy and the source can each be updated and finished
// on their own. On any failure it returns digesterNull, the base table with no instance, rather
// than an all-null pair.
DigesterObj softClone(const DigesterObj* d) {
    const DigesterObj empty = digesterNull();
    const DigesterOps* ops = softDigesterTable();
    if (ops == nullptr || d == nullptr || d->inst == nullptr) {
        return empty;
    }
    auto* copy = static_cast<SoftInst*>(OPENSSL_zalloc(sizeof(SoftInst)));
    if (copy == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return empty;
    }
    const int rc = tv_crypt_hash_dup(static_cast<SoftInst*>(d->inst)->hash, &copy->hash);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        OPENSSL_free(copy);
        return empty;
    }
    return DigesterObj{ops, copy};
}

// Always returns 1. d and its instance are not checked, so they must be valid.
int softUpdate(DigesterObj* d, const uint8_t* data, size_t length) {
    tv_crypt_hash_update(static_cast<SoftInst*>(d->inst)->hash, data, length);
    return 1;
}

// written starts as the capacity of out and is passed to the library as that capacity; the length
// it reports back is not returned to the caller.
int soft_digester_final(DigesterObj* d, uint8_t* out, size_t length) {
    size_t written = length;
    const int rc = tv_crypt_hash_final(static_cast<SoftInst*>(d->inst)->hash, out, &written);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    return 1;
}

}  // namespace

// Lazily builds the base table; the instance is null, so only free is meaningful and it does
// nothing.
DigesterObj digesterNull() {
    return DigesterObj{lazyTable(g_baseTable, fillBase), nullptr};
}

// fillBase runs first, so every slot it sets exists, and then the soft slots replace or add to it.
const DigesterOps* softDigesterTable() {
    return lazyTable(g_softTable, [](DigesterOps& ops) {
        fillBase(ops);
        ops.free = softFree;
        ops.clone = softClone;
        ops.update = softUpdate;
        ops.final = soft_digester_final;
    });
}

// On failure it returns an all-null pair, not digesterNull, so callers must check both ops and
// inst. The hash is created and then initialised, so the object is ready for update straight away.
DigesterObj soft_digester_constructor(int nid) {
    const DigesterObj empty{nullptr, nullptr};
    const DigesterOps* ops = softDigesterTable();
    tv_crypt_ctx* ctx = tv_eng_get0_crypt();
    if (ops == nullptr || ctx == nullptr) {
        return empty;
    }
    const int type = tv_eng_digest_nid_to_crypt(nid);
    auto* inst = static_cast<SoftInst*>(OPENSSL_zalloc(sizeof(SoftInst)));
    if (inst == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return empty;
    }
    int rc = tv_crypt_hash_new(ctx, type, &inst->hash);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_hash_init(inst->hash);
    }
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        tv_crypt_hash_free(inst->hash);
        OPENSSL_free(inst);
        return empty;
    }
    return DigesterObj{ops, inst};
}

}  // namespace tveng
