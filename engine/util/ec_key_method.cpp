// The engine's EC_KEY_METHOD.
#include "util/ec_key_method.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <memory>
#include <vector>

#include "orig/gost_key_params.h"
#include "soft/soft_ec_key.h"
#include "tv/c_boundary_guard.h"
#include "tv/openssl_handles.h"
#include "util/errors.h"

namespace tveng {
namespace {

using EcKeyFinishFn = void (*)(EC_KEY*);
using EcKeyCopyFn = int (*)(EC_KEY*, const EC_KEY*);
using EcKeyComputeFn = int (*)(unsigned char**, size_t*, const EC_POINT*, const EC_KEY*);
using EcKeySignSigFn = ECDSA_SIG* (*)(const unsigned char*, int, const BIGNUM*, const BIGNUM*,
                                      EC_KEY*);

// Made once by tv_eng_ec_key_meth_new. The three defaults are OpenSSL's own callbacks, kept so
// that EC_KEYs without an engine key behave as OpenSSL's do.
EC_KEY_METHOD* g_method = nullptr;
EcKeyFinishFn g_defaultFinish = nullptr;
EcKeyCopyFn g_defaultCopy = nullptr;
EcKeyComputeFn g_defaultCompute = nullptr;

// Slot 1 raises function_not_permitted on kinds that have no algorithm (ECDSA); the probe must
// not leave that on the queue.
int algorithmOf(const EngKeyObj& key) {
    // The mark confines any error the slot queues to this probe. The nid is returned either way.
    ERR_set_mark();
    const int nid = key.ops->algorithm(&key);
    ERR_pop_to_mark();
    return nid;
}

void ecFinish(EC_KEY* ec) {
    // The engine key is freed and detached before OpenSSL's finish releases the rest of the
    // EC_KEY. Exceptions stop at the boundary guard.
    tv::guardCBoundaryVoid(raiseEngError, [&] {
        EngKeyObj key = engKeyOfEc(ec);
        if (key.inst != nullptr) {
            key.ops->free(&key);
            engKeyDetachEc(ec);
        }
    });
    if (g_defaultFinish != nullptr) {
        g_defaultFinish(ec);
    }
}

// OpenSSL has already copied the ex_data pointers to dest, so dest would share src's engine key
// and both would free it. dest is detached first and gets its own key: ECDSA keys clone through
// slot 8 (for GOST keys that slot is decryption), software GOST keys are cloned here; other GOST
// keys (on a token) and keys without slot 8 cannot be cloned and leave dest without engine key,
// i.e. with OpenSSL's own key parts only.
int ecCopy(EC_KEY* dest, const EC_KEY* src) {
    if (dest == nullptr || src == nullptr) {
        return 0;
    }
    const int cloned = tv::guardCBoundary(0, raiseEngError, [&] {
        EngKeyObj key = engKeyOfEc(src);
        if (key.inst != nullptr) {
            engKeyDetachEc(dest);
            if (tv_eng_soft_ec_key_is(&key)) {
                if (tv_eng_soft_ec_key_clone(&key, dest) != 1) {
                    return 0;
                }
            } else if (key.ops->slot8 != nullptr && !isGostKeyAlgorithm(algorithmOf(key))) {
                EngKeyObj clone = reinterpret_cast<EcdsaCloneFn>(key.ops->slot8)(&key, dest);
                if (clone.inst == nullptr) {
                    return 0;
                }
                // dest does not own the clone until attached, so a failed attach frees it here.
                if (engKeyAttachEc(dest, clone) != 1) {
                    clone.ops->free(&clone);
                    engKeyDetachEc(dest);
                    return 0;
                }
            }
        }
        return 1;
    });
    if (cloned != 1) {
        return 0;
    }
    // OpenSSL's copy of the group and key parts runs only after the engine key step succeeded.
    return g_defaultCopy != nullptr ? g_defaultCopy(dest, src) : 1;
}

ECDSA_SIG* ecSignSig(const unsigned char* dgst, int dgstLength, const BIGNUM* kinv, const BIGNUM* r,
                     EC_KEY* ec) {
    return tv::guardCBoundary<ECDSA_SIG*>(nullptr, tveng::raiseEngError, [&]() -> ECDSA_SIG* {
        EngKeyObj key = engKeyOfEc(ec);
        // An EC_KEY without an engine key is signed by OpenSSL's own sign_sig with the same
        // arguments.
        if (key.inst == nullptr) {
            EcKeySignSigFn sign = nullptr;
            EC_KEY_METHOD_get_sign(EC_KEY_OpenSSL(), nullptr, nullptr, &sign);
            if (sign == nullptr) {
                TVENG_ERR(ERR_R_INTERNAL_ERROR);
                return nullptr;
            }
            return sign(dgst, dgstLength, kinv, r, ec);
        }
        // ECDSA_size bounds the DER signature, sizing the scratch buffer. The slot also returns
        // the ECDSA_SIG, and only that is passed on.
        const int size = ECDSA_size(ec);
        if (dgstLength < 0 || size <= 0) {
            TVENG_ERR(ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        std::vector<unsigned char> scratch(static_cast<size_t>(size));
        size_t length = scratch.size();
        ECDSA_SIG* sig = nullptr;
        if (key.ops->sign(&key, dgst, static_cast<size_t>(dgstLength), scratch.data(), &length,
                          &sig) != 1 ||
            sig == nullptr) {
            // A signature the slot may have made before failing is freed; ECDSA_SIG_free accepts
            // null.
            ECDSA_SIG_free(sig);
            TVENG_ERR(ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        return sig;
    });
}

int ecComputeKey(unsigned char** secret, size_t* secretLength, const EC_POINT* peer,
                 const EC_KEY* ec) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        EngKeyObj key = engKeyOfEc(ec);
        // An EC_KEY without an engine key takes OpenSSL's own ECDH, as in signing.
        if (key.inst == nullptr) {
            if (g_defaultCompute == nullptr) {
                TVENG_ERR(ERR_R_INTERNAL_ERROR);
                return 0;
            }
            return g_defaultCompute(secret, secretLength, peer, ec);
        }
        // A key kind without slot 7 cannot do ECDH.
        if (key.ops->slot7 == nullptr) {
            TVENG_ERR(function_not_permitted);
            return 0;
        }
        return reinterpret_cast<EcdsaComputeKeyFn>(key.ops->slot7)(&key, secret, secretLength, peer,
                                                                   ec);
    });
}

}  // namespace
}  // namespace tveng

using namespace tveng;

int tv_eng_ec_key_meth_new() {
    // A second call keeps the first method.
    if (g_method != nullptr) {
        return 1;
    }
    const EC_KEY_METHOD* base = EC_KEY_OpenSSL();
    EC_KEY_METHOD* method = EC_KEY_METHOD_new(base);
    if (method == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    int (*init)(EC_KEY*) = nullptr;
    int (*setGroup)(EC_KEY*, const EC_GROUP*) = nullptr;
    int (*setPrivate)(EC_KEY*, const BIGNUM*) = nullptr;
    int (*setPublic)(EC_KEY*, const EC_POINT*) = nullptr;
    // Among the init callbacks, only finish and copy are replaced. Init and the group, private and
    // public setters stay OpenSSL's.
    EC_KEY_METHOD_get_init(base, &init, &g_defaultFinish, &g_defaultCopy, &setGroup, &setPrivate,
                           &setPublic);
    EC_KEY_METHOD_get_compute_key(base, &g_defaultCompute);
    EC_KEY_METHOD_set_init(method, init, ecFinish, ecCopy, setGroup, setPrivate, setPublic);
    EC_KEY_METHOD_set_compute_key(method, ecComputeKey);
    int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*,
                const BIGNUM*, EC_KEY*) = nullptr;
    int (*signSetup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    // OpenSSL's ECDSA sign and sign-setup are kept. That sign produces its signature through the
    // method's sign_sig, so ECDSA_sign on such a key ends in ecSignSig.
    EC_KEY_METHOD_get_sign(base, &sign, &signSetup, nullptr);
    EC_KEY_METHOD_set_sign(method, sign, signSetup, ecSignSig);
    g_method = method;
    return 1;
}

void tv_eng_ec_key_meth_free() {
    EC_KEY_METHOD_free(g_method);
    // Reset so that a later tv_eng_ec_key_meth_new makes a new method.
    g_method = nullptr;
}

const EC_KEY_METHOD* tv_eng_ec_key_meth() {
    return g_method;
}

EC_KEY* tv_eng_ec_key_new() {
    return tv::guardCBoundary<EC_KEY*>(nullptr, tveng::raiseEngError, [&]() -> EC_KEY* {
        if (g_method == nullptr) {
            TVENG_ERR(engine_has_not_been_initialized);
            return nullptr;
        }
        // The smart pointer frees the key on each failure path; release hands ownership to the
        // caller only on success.
        openssl::EcKeyPtr ec(EC_KEY_new());
        if (!ec) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return nullptr;
        }
        if (EC_KEY_set_method(ec.get(), g_method) != 1) {
            TVENG_ERR(ERR_R_EC_LIB);
            return nullptr;
        }
        return ec.release();
    });
}
