// GOST R 34.10 keys: parameter sets, key parameters (gost-common's one rule), public points, byte
// order.
#include "gost_keys.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gost-common/gost_key_params.h"
#include "gost-common/gost_curves.h"
#include "gost_crypt_keys.h"
#include "gost_err.h"
#include "tv/openssl_handles.h"

void gost_reverse(unsigned char* bytes, size_t length) {
    std::reverse(bytes, bytes + length);
}

// BN_lebin2bn allocates a new BIGNUM when out is null, and otherwise fills out.
BIGNUM* gost_le_to_bn(const unsigned char* bytes, size_t length, BIGNUM* out) {
    return BN_lebin2bn(bytes, static_cast<int>(length), out);
}

int gost_bn_to_le(const BIGNUM* bn, unsigned char* out, size_t length) {
    // Shorter numbers are zero-padded at the high end. Returns 0 when the number needs more than
    // length bytes.
    return BN_bn2lebinpad(bn, out, static_cast<int>(length)) == static_cast<int>(length) ? 1 : 0;
}

int fill_gost_ec_params(EC_KEY* ec, int curveNid) {
    // Only curves that gost_curve_by_nid knows are accepted. Any other NID is reported as an
    // unsupported parameter set.
    if (ec == nullptr || gost_curve_by_nid(curveNid) == nullptr) {
        GOSTerr(0, GOST_R_UNSUPPORTED_PARAMETER_SET);
        return 0;
    }
    const openssl::EcGroupPtr group(gost_curve_new_group(curveNid, true));
    if (!group) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // EC_KEY_set_group stores its own copy of the group, so the local handle may free the built
    // group on return.
    const int ok = EC_KEY_set_group(ec, group.get());
    if (!ok) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
    }
    return ok;
}

int gost_ec_compute_public(EC_KEY* ec) {
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    const BIGNUM* priv = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
    // A missing group or private scalar returns 0 without raising an error. Failures of the point
    // computation below do raise one.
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
    // The public point comes from tv_crypt as 2n bytes; gost_set_public_le is given n, the curve's
    // byte size.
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
    // A missing key or group yields NID_undef, and gost_key_params_allowed then decides whether
    // that pair is acceptable.
    const int curveNid = group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
    const int keyType = EVP_PKEY_get_base_id(pkey);
    if (!gost_key_params_allowed(keyType, curveNid)) {
        GOSTerr(0, GOST_R_INVALID_PARAMSET);
        return nullptr;
    }
    ASN1_STRING* params = gost_key_params_encode(keyType, curveNid);
    if (params == nullptr) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
    }
    return params;
}

int decode_gost_algor_params(EVP_PKEY* pkey, const X509_ALGOR* algorithm) {
    int keyType = NID_undef;
    int curveNid = NID_undef;
    // Three outcomes: ok continues, undecodable raises PKEY_PARAMETERS_FORMAT, and any other
    // result raises KEY_PARAMETERS_FORMAT.
    switch (gost_key_params_decode(algorithm, &keyType, &curveNid)) {
        case GostKeyParamsRead::ok:
            break;
        case GostKeyParamsRead::undecodable:
            GOSTerr(0, GOST_R_BAD_PKEY_PARAMETERS_FORMAT);
            return 0;
        default:
            GOSTerr(0, GOST_R_BAD_KEY_PARAMETERS_FORMAT);
            return 0;
    }
    // The key's type is switched only when it differs from the type the parameters name.
    if (EVP_PKEY_get_base_id(pkey) != keyType && !EVP_PKEY_set_type(pkey, keyType)) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
    if (ec == nullptr) {
        openssl::EcKeyPtr fresh(EC_KEY_new());
        // On success EVP_PKEY_assign takes ownership of the fresh EC_KEY, so the handle releases
        // it rather than freeing it.
        if (!fresh || !EVP_PKEY_assign(pkey, keyType, fresh.get())) {
            GOSTerr(0, ERR_R_MALLOC_FAILURE);
            return 0;
        }
        ec = fresh.release();
    }
    // Both paths end here: the key, old or fresh, receives the group of the decoded parameter set.
    return fill_gost_ec_params(ec, curveNid);
}
