// GOST pkey methods: context data, parameter and key generation, signing and verification through
// the key's engine key; key transport and derivation go to the GOST key-exchange functions.
#include "orig/gost_pkey_meth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <new>

#include "orig/gost_key_params.h"
#include "orig/gost_keyx.h"
#include "orig/gost_pkey_data.h"
#include "soft/soft_ec_key.h"
#include "tv/c_boundary_guard.h"
#include "util/errors.h"
#include "util/pkey_sign.h"

namespace tveng {
namespace {

// After a successful init the context always has data. paramNid starts as the key's curve, so
// paramgen can reuse it; it stays NID_undef when the context has no key.
int pkeyInit(EVP_PKEY_CTX* ctx) {
    int paramNid = NID_undef;
    const EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey != nullptr) {
        // A key held past its engine's release has no type OpenSSL knows any more.
        if (gost_key_size(EVP_PKEY_get_base_id(pkey)) == 0) {
            TVENG_ERR(engine_not_default);
            return 0;
        }
        // A typed EVP_PKEY without key data is fine (libssl probes signature algorithms so).
        paramNid = gostCurveOf(pkey);
        // Only an EC_KEY whose group has no curve name is an error. A pkey with no EC_KEY at all
        // passes.
        if (paramNid == NID_undef && gostEcOf(pkey) != nullptr) {
            TVENG_GOST_ERR(gost_key_parameters_missing);
            return 0;
        }
    }
    auto* data = new (std::nothrow) GostPkeyData;
    if (data == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    data->paramNid = paramNid;
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

// Returns early for contexts that have no data. It clears the data pointer, so calling it again
// does nothing. pkeyCopy relies on this to drop dst's old data.
void pkeyCleanup(EVP_PKEY_CTX* ctx) {
    GostPkeyData* data = gostPkeyData(ctx);
    if (data == nullptr) {
        return;
    }
    OPENSSL_free(data->ukm);
    delete data;
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

// Returns 0 without an error when src has no data. dst's old data is released only after the new
// block exists, so a failed allocation leaves dst as it was.
int pkeyCopy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src) {
    const GostPkeyData* from = gostPkeyData(const_cast<EVP_PKEY_CTX*>(src));
    if (from == nullptr) {
        return 0;
    }
    auto* data = new (std::nothrow) GostPkeyData;
    if (data == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // The UKM is per operation: the copy starts without one and with the default cipher.
    data->paramNid = from->paramNid;
    data->md = from->md;
    data->peerKeyUsed = from->peerKeyUsed;
    pkeyCleanup(dst);
    EVP_PKEY_CTX_set_data(dst, data);
    return 1;
}

// The key type a parameter set gives under a 2012 method: 980 for the 512-bit sets, else 979.
int algorithmFor(int methodNid, int paramNid) {
    if (methodNid == NID_id_GostR3410_2001) {
        return gostParamsetAllowed(methodNid, paramNid) ? methodNid : NID_undef;
    }
    if (gostParamsetAllowed(NID_id_GostR3410_2012_512, paramNid)) {
        return NID_id_GostR3410_2012_512;
    }
    return gostParamsetAllowed(NID_id_GostR3410_2012_256, paramNid) ? NID_id_GostR3410_2012_256
                                                                    : NID_undef;
}

// A parameter set must be chosen first, either from the key at init or through the paramset
// control. Under the 2012 methods the type assigned can differ from MethodNid.
template <int MethodNid>
int pkeyParamgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    const GostPkeyData* data = gostPkeyData(ctx);
    if (data == nullptr || data->paramNid == NID_undef) {
        TVENG_GOST_ERR(gost_no_parameters_set);
        return 0;
    }
    const int algorithm = algorithmFor(MethodNid, data->paramNid);
    if (algorithm == NID_undef) {
        // A 2001 key on a curve of another algorithm would sign with the wrong sizes.
        if (MethodNid == NID_id_GostR3410_2001) {
            TVENG_GOST_ERR(gost_invalid_paramset);
        }
        return 0;
    }
    return gostAssignNewKey(pkey, algorithm, data->paramNid);
}

// Keygen is paramgen into pkey, followed by the new engine key's generate slot. No keygen init is
// registered, so paramgen reads the data pkeyInit made.
template <int MethodNid>
int pkeyKeygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    if (pkeyParamgen<MethodNid>(ctx, pkey) != 1) {
        return 0;
    }
    EngKeyObj key = engKeyOfEc(gostEcOf(pkey));
    const auto generate = reinterpret_cast<GenerateFn>(key.ops->generate);
    if (key.inst == nullptr || generate == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return generate(&key);
}

// Nothing to prepare here: paramgen reads paramNid from the context data when it runs.
int pkeyParamgenInit(EVP_PKEY_CTX*) {
    return 1;
}

// Encryption also reads the context data only at call time, so this init has no work.
int pkeyEncryptInit(EVP_PKEY_CTX*) {
    return 1;
}

// A missing key or engine key returns -1. A NULL signature, or one whose length differs from
// EVP_PKEY_get_size, returns 0 without calling the verify slot.
int pkeyVerify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
               size_t tbslen) {
    return tv::guardCBoundary(-1, tveng::raiseEngError, [&]() -> int {
        const EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
        if (pkey == nullptr) {
            TVENG_ERR(wrong_context);
            return -1;
        }
        EngKeyObj key = engKeyOfEc(gostEcOf(pkey));
        if (key.inst == nullptr) {
            return -1;
        }
        // A signature of another length than the key's is no signature of this key.
        const int size = EVP_PKEY_get_size(pkey);
        if (sig == nullptr || size <= 0 || siglen != static_cast<size_t>(size)) {
            return 0;
        }
        return key.ops->verify(&key, tbs, tbslen, sig, siglen);
    });
}

}  // namespace

// On allocation failure *pmeth stays NULL. Every NID other than 811 and 979 falls to the default
// branch and gets the 512-bit controls and generators. Signing goes through the shared
// tv_eng_pkey_sign, and key transport and derivation go through the gost_keyx entry points.
int makeGostPkeyMethod(int nid, EVP_PKEY_METHOD** pmeth) {
    *pmeth = EVP_PKEY_meth_new(nid, 0);
    if (*pmeth == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    EVP_PKEY_meth_set_init(*pmeth, pkeyInit);
    EVP_PKEY_meth_set_copy(*pmeth, pkeyCopy);
    EVP_PKEY_meth_set_cleanup(*pmeth, pkeyCleanup);
    switch (nid) {
        case NID_id_GostR3410_2001:
            EVP_PKEY_meth_set_ctrl(*pmeth, gostPkeyCtrl, gostPkeyCtrlStr2001);
            EVP_PKEY_meth_set_paramgen(*pmeth, pkeyParamgenInit,
                                       pkeyParamgen<NID_id_GostR3410_2001>);
            EVP_PKEY_meth_set_keygen(*pmeth, nullptr, pkeyKeygen<NID_id_GostR3410_2001>);
            break;
        case NID_id_GostR3410_2012_256:
            EVP_PKEY_meth_set_ctrl(*pmeth, gostPkeyCtrl, gostPkeyCtrlStr256);
            EVP_PKEY_meth_set_paramgen(*pmeth, pkeyParamgenInit,
                                       pkeyParamgen<NID_id_GostR3410_2012_256>);
            EVP_PKEY_meth_set_keygen(*pmeth, nullptr, pkeyKeygen<NID_id_GostR3410_2012_256>);
            break;
        default:
            EVP_PKEY_meth_set_ctrl(*pmeth, gostPkeyCtrl, gostPkeyCtrlStr512);
            EVP_PKEY_meth_set_paramgen(*pmeth, pkeyParamgenInit,
                                       pkeyParamgen<NID_id_GostR3410_2012_512>);
            EVP_PKEY_meth_set_keygen(*pmeth, nullptr, pkeyKeygen<NID_id_GostR3410_2012_512>);
            break;
    }
    EVP_PKEY_meth_set_sign(*pmeth, nullptr, tv_eng_pkey_sign);
    EVP_PKEY_meth_set_verify(*pmeth, nullptr, pkeyVerify);
    EVP_PKEY_meth_set_encrypt(*pmeth, pkeyEncryptInit, tv_eng_gost_pkey_encrypt);
    EVP_PKEY_meth_set_decrypt(*pmeth, nullptr, tv_eng_gost_pkey_decrypt);
    EVP_PKEY_meth_set_derive(*pmeth, nullptr, tv_eng_gost_pkey_derive);
    return 1;
}

}  // namespace tveng
