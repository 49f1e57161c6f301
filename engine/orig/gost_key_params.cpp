// GOST key parameters in AlgorithmIdentifiers (RFC 4491, RFC 9215) and the software keys made
// for them.
#include "orig/gost_key_params.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "gost-common/gost_asn1.h"
#include "soft/soft_ec_key.h"
#include "util/errors.h"

namespace tveng {
namespace {

// The curves whose parameters name the hash (RFC 4491; RFC 9215 for the 2012 sets that existed
// before the tc26 256-bit B-D sets).
bool curveCarriesHash(int curve) {
    return gost_paramset_is_cryptopro(curve) || curve == NID_id_tc26_gost_3410_2012_512_paramSetA ||
           curve == NID_id_tc26_gost_3410_2012_512_paramSetB ||
           curve == NID_id_tc26_gost_3410_2012_256_paramSetA ||
           curve == NID_id_tc26_gost_3410_2012_512_paramSetC;
}

int hashOfAlgorithm(int algorithm) {
    switch (algorithm) {
        case NID_id_GostR3410_2001:
            return NID_id_GostR3411_94_CryptoProParamSet;
        case NID_id_GostR3410_2012_256:
            return NID_id_GostR3411_2012_256;
        case NID_id_GostR3410_2012_512:
            return NID_id_GostR3411_2012_512;
        default:
            return NID_undef;
    }
}

}  // namespace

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

size_t gostCurvePublicSize(int paramNid) {
    if (gost_paramset_is_cryptopro(paramNid) || gost_paramset_is_tc26_256(paramNid)) {
        return 64;
    }
    return gost_paramset_is_tc26_512(paramNid) ? 128 : 0;
}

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

int gostDecodeAlgorParams(EVP_PKEY* pkey, const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* object = nullptr;
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    if (type != V_ASN1_SEQUENCE || value == nullptr) {
        TVENG_GOST_ERR(gost_bad_key_parameters_format);
        return 0;
    }
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
    const GostKeyParamsPtr params(
        d2i_GOST_KEY_PARAMS(nullptr, &cursor, ASN1_STRING_length(sequence)));
    if (!params) {
        TVENG_GOST_ERR(gost_bad_pkey_parameters_format);
        return 0;
    }
    const int algorithmNid = OBJ_obj2nid(object);
    const int curve = OBJ_obj2nid(params->key_params);
    const int hash = params->hash_params != nullptr ? OBJ_obj2nid(params->hash_params) : NID_undef;
    // A curve outside the algorithm's table would give the key a scalar or point of the wrong
    // size, so it is refused with the unknown ones.
    bool good = gost_key_size(algorithmNid) != 0 && gostParamsetAllowed(algorithmNid, curve);
    if (good && curveCarriesHash(curve)) {
        good = params->hash_params != nullptr ? hash == hashOfAlgorithm(algorithmNid)
                                              : !gost_paramset_is_cryptopro(curve);
    } else if (good) {
        good = params->hash_params == nullptr;
    }
    if (!good) {
        TVENG_GOST_ERR(gost_bad_key_parameters_format);
        return 0;
    }
    return gostAssignNewKey(pkey, algorithmNid, curve);
}

ASN1_STRING* gostEncodeAlgorParams(const EVP_PKEY* pkey) {
    const int curve = gostCurveOf(pkey);
    if (curve == NID_undef) {
        TVENG_GOST_ERR(gost_invalid_paramset);
        return nullptr;
    }
    GostKeyParamsPtr params(GOST_KEY_PARAMS_new());
    if (!params) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    ASN1_OBJECT_free(params->key_params);
    params->key_params = OBJ_nid2obj(curve);
    if (curveCarriesHash(curve)) {
        params->hash_params = OBJ_nid2obj(hashOfAlgorithm(EVP_PKEY_get_base_id(pkey)));
    }
    if (params->key_params == nullptr) {
        TVENG_GOST_ERR(gost_invalid_paramset);
        return nullptr;
    }
    ASN1_STRING* sequence = ASN1_STRING_new();
    unsigned char* der = nullptr;
    const int length = i2d_GOST_KEY_PARAMS(params.get(), &der);
    if (sequence == nullptr || length <= 0) {
        ASN1_STRING_free(sequence);
        OPENSSL_free(der);
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    ASN1_STRING_set0(sequence, der, length);
    return sequence;
}

}  // namespace tveng
