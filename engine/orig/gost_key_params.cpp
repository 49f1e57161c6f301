// GOST key parameters in AlgorithmIdentifiers (read and written by gost-common's one rule) and
// the software keys made for them.
#include "orig/gost_key_params.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "gost-common/gost_key_params.h"
#include "soft/soft_ec_key.h"
#include "util/errors.h"

namespace tveng {

// Maps a key type to the one digest that setMd accepts for it. 2001 and 94 keys share GOST R
// 34.11-94, and a 979 key gets Streebog-256. Callers use the NID_undef result to reject a non-GOST
// type.
int gostDefaultDigest(int keyType) {
    switch (keyType) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_94:
            return NID_id_GostR3411_94;
        case NID_id_GostR3410_2012_256:
            return NID_id_GostR3411_2012_256;
        case NID_id_GostR3410_2012_512:
            return NID_id_GostR3411_2012_512;
        default:
            return NID_undef;
    }
}

// CryptoPro and 256-bit TC26 curves both give 64 bytes of x || y, and 512-bit TC26 sets give 128.
// Callers can read the 0 for a set outside these tables as "unsupported".
size_t gostCurvePublicSize(int paramNid) {
    if (gost_paramset_is_cryptopro(paramNid) || gost_paramset_is_tc26_256(paramNid)) {
        return 64;
    }
    return gost_paramset_is_tc26_512(paramNid) ? 128 : 0;
}

// 2012-256 keys also accept the CryptoPro sets, which algorithmFor in the pkey methods relies on.
// 2012-512 keys accept only their own sets, and any other algorithm NID gives false.
bool gostParamsetAllowed(int algorithmNid, int paramNid) {
    switch (algorithmNid) {
        case NID_id_GostR3410_2001:
            return gost_paramset_is_cryptopro(paramNid);
        case NID_id_GostR3410_2012_256:
            return gost_paramset_is_tc26_256(paramNid) || gost_paramset_is_cryptopro(paramNid);
        case NID_id_GostR3410_2012_512:
            return gost_paramset_is_tc26_512(paramNid);
        default:
            return false;
    }
}

EC_KEY* gostEcOf(const EVP_PKEY* pkey) {
    return pkey == nullptr ? nullptr : static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
}

int gostCurveOf(const EVP_PKEY* pkey) {
    const EC_KEY* ec = gostEcOf(pkey);
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    return group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
}

// When the assign fails, ownership never passed to pkey, so the new EC_KEY is freed here. When it
// succeeds, pkey owns it.
int gostAssignNewKey(EVP_PKEY* pkey, int algorithmNid, int paramNid) {
    EC_KEY* ec = tv_eng_soft_ec_key_new(algorithmNid, paramNid);
    if (ec == nullptr) {
        return 0;
    }
    if (EVP_PKEY_assign(pkey, algorithmNid, ec) != 1) {
        EC_KEY_free(ec);
        TVENG_UNTYPED_KEY_ERR(algorithmNid);
        return 0;
    }
    return 1;
}

// Bad DER gets its own error code. Any other non-ok result, such as an algorithm and curve that
// are not allowed together, gets the key-parameters format error.
int gostDecodeAlgorParams(EVP_PKEY* pkey, const X509_ALGOR* algorithm) {
    int algorithmNid = NID_undef;
    int curve = NID_undef;
    switch (gost_key_params_decode(algorithm, &algorithmNid, &curve)) {
        case GostKeyParamsRead::ok:
            return gostAssignNewKey(pkey, algorithmNid, curve);
        case GostKeyParamsRead::undecodable:
            TVENG_GOST_ERR(gost_bad_pkey_parameters_format);
            return 0;
        default:
            TVENG_GOST_ERR(gost_bad_key_parameters_format);
            return 0;
    }
}

ASN1_STRING* gostEncodeAlgorParams(const EVP_PKEY* pkey) {
    // NID_undef covers a NULL pkey, a pkey without an EC_KEY, and a group with no curve name.
    const int curve = gostCurveOf(pkey);
    if (curve == NID_undef) {
        TVENG_GOST_ERR(gost_invalid_paramset);
        return nullptr;
    }
    ASN1_STRING* sequence = gost_key_params_encode(EVP_PKEY_get_base_id(pkey), curve);
    if (sequence == nullptr) {
        // A NULL from the encoder counts as an allocation failure only when the pair is allowed.
        // Otherwise the pair itself is the cause.
        if (gost_key_params_allowed(EVP_PKEY_get_base_id(pkey), curve)) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
        } else {
            TVENG_GOST_ERR(gost_invalid_paramset);
        }
    }
    return sequence;
}

}  // namespace tveng
