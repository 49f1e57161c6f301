// GOST R 34.10 key parameters: parameter sets, GOST_KEY_PARAMS, public points, byte order.
#include "gost_keys.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gost-common/gost_asn1.h"
#include "gost-common/gost_curves.h"
#include "gost_crypt_keys.h"
#include "gost_err.h"
#include "tv/openssl_handles.h"

int gost_digest_param_nid(int keyType, int curveNid) {
    switch (keyType) {
        case NID_id_GostR3410_2001:
            return NID_id_GostR3411_94_CryptoProParamSet;
        case NID_id_GostR3410_2012_256:
            if (curveNid == NID_id_tc26_gost_3410_2012_256_paramSetB ||
                curveNid == NID_id_tc26_gost_3410_2012_256_paramSetC ||
                curveNid == NID_id_tc26_gost_3410_2012_256_paramSetD) {
                return NID_undef;
            }
            return NID_id_GostR3411_2012_256;
        case NID_id_GostR3410_2012_512:
            return NID_id_GostR3411_2012_512;
        default:
            return NID_undef;
    }
}

void gost_reverse(unsigned char* bytes, size_t length) {
    std::reverse(bytes, bytes + length);
}

BIGNUM* gost_le_to_bn(const unsigned char* bytes, size_t length, BIGNUM* out) {
    return BN_lebin2bn(bytes, static_cast<int>(length), out);
}

int gost_bn_to_le(const BIGNUM* bn, unsigned char* out, size_t length) {
    return BN_bn2lebinpad(bn, out, static_cast<int>(length)) == static_cast<int>(length) ? 1 : 0;
}

int fill_gost_ec_params(EC_KEY* ec, int curveNid) {
    if (ec == nullptr || gost_curve_by_nid(curveNid) == nullptr) {
        GOSTerr(0, GOST_R_UNSUPPORTED_PARAMETER_SET);
        return 0;
    }
    const openssl::EcGroupPtr group(gost_curve_new_group(curveNid, true));
    if (!group) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const int ok = EC_KEY_set_group(ec, group.get());
    if (!ok) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
    }
    return ok;
}

int gost_ec_compute_public(EC_KEY* ec) {
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    const BIGNUM* priv = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
    if (group == nullptr || priv == nullptr) {
        return 0;
    }
    gost_crypt::EcKeyPtr key = gost_crypt_key(ec, true, false);
    if (!key) {
        return 0;
    }
    const size_t n = gost_crypt_size(ec);
    std::vector<unsigned char> pub(2 * n);
    size_t length = pub.size();
    if (tv_crypt_ec_key_get_public(key.get(), pub.data(), &length) != TV_CRYPT_OK ||
        !gost_set_public_le(ec, pub.data(), n)) {
        GOSTerr(0, GOST_R_ERROR_POINT_MUL);
        return 0;
    }
    return 1;
}

ASN1_STRING* encode_gost_algor_params(const EVP_PKEY* pkey) {
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    const int curveNid = group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
    if (curveNid == NID_undef) {
        GOSTerr(0, GOST_R_INVALID_PARAMSET);
        return nullptr;
    }
    GostKeyParamsPtr params(GOST_KEY_PARAMS_new());
    openssl::Asn1StringPtr out(ASN1_STRING_new());
    if (!params || !out) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    params->key_params = OBJ_nid2obj(curveNid);
    const int digestNid = gost_digest_param_nid(EVP_PKEY_get_base_id(pkey), curveNid);
    if (digestNid != NID_undef) {
        params->hash_params = OBJ_nid2obj(digestNid);
    }
    unsigned char* der = nullptr;
    const int length = i2d_GOST_KEY_PARAMS(params.get(), &der);
    if (length <= 0) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    ASN1_STRING_set0(out.get(), der, length);
    out->type = V_ASN1_SEQUENCE;
    return out.release();
}

int decode_gost_algor_params(EVP_PKEY* pkey, const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* algObject = nullptr;
    int paramType = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(&algObject, &paramType, &param, algorithm);
    if (paramType != V_ASN1_SEQUENCE || param == nullptr) {
        GOSTerr(0, GOST_R_BAD_KEY_PARAMETERS_FORMAT);
        return 0;
    }
    const ASN1_STRING* sequence = static_cast<const ASN1_STRING*>(param);
    const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
    const GostKeyParamsPtr params(
        d2i_GOST_KEY_PARAMS(nullptr, &cursor, ASN1_STRING_length(sequence)));
    if (!params) {
        GOSTerr(0, GOST_R_BAD_PKEY_PARAMETERS_FORMAT);
        return 0;
    }
    const int keyType = OBJ_obj2nid(algObject);
    const int curveNid = OBJ_obj2nid(params->key_params);
    const bool needsHash = gost_paramset_is_cryptopro(curveNid);
    bool ok = curveNid != NID_undef && (!needsHash || params->hash_params != nullptr);
    if (ok && params->hash_params != nullptr) {
        const int expected = gost_digest_param_nid(keyType, curveNid);
        ok = expected != NID_undef && OBJ_obj2nid(params->hash_params) == expected;
    }
    // The key type fixes the size of its numbers: a set of the other size cannot carry it.
    if (ok && gost_key_size(keyType) != (gost_paramset_is_tc26_512(curveNid) ? 64u : 32u)) {
        ok = false;
    }
    if (!ok) {
        GOSTerr(0, GOST_R_BAD_KEY_PARAMETERS_FORMAT);
        return 0;
    }
    if (EVP_PKEY_get_base_id(pkey) != keyType && !EVP_PKEY_set_type(pkey, keyType)) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
    if (ec == nullptr) {
        openssl::EcKeyPtr fresh(EC_KEY_new());
        if (!fresh || !EVP_PKEY_assign(pkey, keyType, fresh.get())) {
            GOSTerr(0, ERR_R_MALLOC_FAILURE);
            return 0;
        }
        ec = fresh.release();
    }
    return fill_gost_ec_params(ec, curveNid);
}
