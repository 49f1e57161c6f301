// GOST base key: slots 0 and 1, set-up and public key.
#include "orig/gost_base_key.h"

#include <openssl/err.h>

#include <memory>

#include "crypto/id_maps.h"
#include "crypto/point_conv.h"
#include "gost-common/gost_curves.h"
#include "orig/gost_key_ops.h"
#include "tv/openssl_handles.h"
#include "util/crypt_context.h"
#include "util/errors.h"

namespace tveng {
namespace {

// Slot 0 of the table. It runs the shared release, deletes the instance and clears key->inst, so
// the object no longer points at freed memory. An object without an instance is left untouched.
void gostBaseFree(EngKeyObj* key) {
    GostBaseKey* base = gostBaseKeyOf(key);
    if (base == nullptr) {
        return;
    }
    gostBaseKeyRelease(base);
    delete base;
    key->inst = nullptr;
}

// Slot 1 returns the algorithm NID stored by gostBaseKeySetup. With no instance it raises
// function_not_permitted and returns 0, which is NID_undef.
int gostBaseAlgorithm(const EngKeyObj* key) {
    const GostBaseKey* base = gostBaseKeyOf(key);
    if (base == nullptr) {
        TVENG_ERR(function_not_permitted);
        return 0;
    }
    return base->algorithm;
}

}  // namespace

// The engine key base is filled first, so the GOST entries assigned here and by fillGostBaseKeyOps
// replace whatever the base put in the same slots.
void fillGostBaseKey(EngKeyOps& ops) {
    fillEngKeyBase(ops);
    ops.free = gostBaseFree;
    ops.algorithm = gostBaseAlgorithm;
    fillGostBaseKeyOps(ops);
}

void gostBaseKeyRelease(GostBaseKey* base) {
    if (base == nullptr) {
        return;
    }
    // The EC_KEY is detached before the tv_crypt key is freed. Both pointers are cleared, so a
    // second release finds nothing to detach.
    if (base->ec != nullptr) {
        engKeyDetachEc(base->ec);
        base->ec = nullptr;
    }
    tv_crypt_ec_key_free(base->key);
    base->key = nullptr;
}

int gostBaseKeySetup(const EngKeyObj& obj, EC_KEY* ec, int algorithmNid, int paramNid) {
    GostBaseKey* base = gostBaseKeyOf(&obj);
    if (base == nullptr || ec == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The fields are reset before any step can fail, so a failed set-up never leaves pointers from
    // an earlier use for gostBaseKeyRelease to act on.
    base->ec = nullptr;
    base->key = nullptr;
    base->algorithm = algorithmNid;
    tv_crypt_ctx* ctx = tv_eng_get0_crypt();
    if (ctx == nullptr) {
        return 0;
    }
    tv_crypt_ec_key* key = nullptr;
    const int rc =
        tv_crypt_ec_key_new(ctx, TV_CRYPT_EC_KIND_GOST, tv_eng_curve_nid_to_crypt(paramNid), &key);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // The guard frees the new tv_crypt key on every early return, until release() leaves it to
    // base->key.
    std::unique_ptr<tv_crypt_ec_key, decltype(&tv_crypt_ec_key_free)> keyGuard(
        key, tv_crypt_ec_key_free);
    openssl::EcGroupPtr group(gost_curve_new_group(paramNid, true));
    if (!group) {
        TVENG_GOST_ERR(gost_unsupported_parameter_set);
        return 0;
    }
    if (EC_KEY_set_group(ec, group.get()) != 1) {
        TVENG_ERR(ERR_R_EC_LIB);
        return 0;
    }
    // base->key is set before the attachment and cleared again if the attachment fails. On
    // failure, only the guard frees the key, and base keeps no pointer to it.
    base->key = key;
    if (engKeyAttachEc(ec, obj) != 1) {
        base->key = nullptr;
        return 0;
    }
    keyGuard.release();
    base->ec = ec;
    return 1;
}

int gostBaseKeySetPublic(GostBaseKey* base, const unsigned char* xy, size_t length) {
    if (base == nullptr || xy == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The tv_crypt key takes the point first and checks it. The EC_KEY's public point is set from
    // the same bytes only after the tv_crypt key accepts it.
    const int rc = tv_crypt_ec_key_set(base->key, xy, length, nullptr, 0, 1);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    return tv_eng_set_ossl_pub_key_from_buf(base->ec, xy, length);
}

}  // namespace tveng
