/*
 * Turns OpenSSL failures and conversions into the token's CkError results and supplies the digest
 * lookups that the RSA mechanisms use.
 */
#include "ossl.h"

#include "ck_error.h"

namespace softtoken {
namespace ossl {

void check(int result, CK_RV rv) {
    // OpenSSL reports failure as 0 and some calls as a negative value, so any result that is not
    // positive throws.
    if (result <= 0) {
        throw CkError(rv);
    }
}

openssl::SecretBignumPtr bnFrom(const Bytes& big) {
    openssl::SecretBignumPtr bn(BN_bin2bn(big.data(), static_cast<int>(big.size()), nullptr));
    require(bn != nullptr, CKR_HOST_MEMORY);
    return bn;
}

Bytes bnBytes(const BIGNUM* bn, size_t size) {
    // A size of 0 gives the minimal big-endian form with no leading zero bytes. A non-zero size
    // left-pads the value to that length; BN_bn2binpad fails when the value does not fit, and this
    // becomes CKR_FUNCTION_FAILED.
    const size_t len = size != 0 ? size : static_cast<size_t>(BN_num_bytes(bn));
    Bytes out(len);
    require(BN_bn2binpad(bn, out.data(), static_cast<int>(len)) >= 0, CKR_FUNCTION_FAILED);
    return out;
}

Bytes pkeyBn(const EVP_PKEY* key, const char* name, size_t size) {
    BIGNUM* bn = nullptr;
    check(EVP_PKEY_get_bn_param(key, name, &bn));
    // Takes over the BIGNUM that EVP_PKEY_get_bn_param allocated, so it is freed even if bnBytes
    // throws.
    const openssl::SecretBignumPtr owned(bn);
    return bnBytes(owned.get(), size);
}

openssl::RsaPtr newRsa() {
    openssl::RsaPtr rsa(RSA_new());
    require(rsa != nullptr, CKR_HOST_MEMORY);
    // Drops a default engine that RSA_new may have attached.
    require(RSA_set_method(rsa.get(), RSA_PKCS1_OpenSSL()) == 1, CKR_FUNCTION_FAILED);
    return rsa;
}

openssl::EcKeyPtr newEcKey(int nid) {
    openssl::EcKeyPtr key(EC_KEY_new_by_curve_name(nid));
    // An unknown curve nid makes EC_KEY_new_by_curve_name return null, which is reported as
    // invalid domain parameters.
    require(key != nullptr, CKR_DOMAIN_PARAMS_INVALID);
    require(EC_KEY_set_method(key.get(), EC_KEY_OpenSSL()) == 1, CKR_FUNCTION_FAILED);
    return key;
}

Bytes digest(const EVP_MD* md, const Bytes& data) {
    // Sized for the longest digest, then trimmed to the length EVP_Digest reports, e.g. 32 bytes
    // for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
    out.resize(len);
    return out;
}

const EVP_MD* mdOfMechanism(CK_MECHANISM_TYPE mech) {
    switch (mech) {
        case CKM_MD5:
            return EVP_md5();
        case CKM_SHA_1:
            return EVP_sha1();
        case CKM_SHA224:
            return EVP_sha224();
        case CKM_SHA256:
            return EVP_sha256();
        case CKM_SHA384:
            return EVP_sha384();
        case CKM_SHA512:
            return EVP_sha512();
        default:
            // Any other mechanism yields nullptr; the RSA code turns this into
            // CKR_MECHANISM_PARAM_INVALID.
            return nullptr;
    }
}

const EVP_MD* mdOfMgf(CK_ULONG mgf) {
    switch (mgf) {
        case CKG_MGF1_SHA1:
            return EVP_sha1();
        case CKG_MGF1_SHA224:
            return EVP_sha224();
        case CKG_MGF1_SHA256:
            return EVP_sha256();
        case CKG_MGF1_SHA384:
            return EVP_sha384();
        case CKG_MGF1_SHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

}  // namespace ossl
}  // namespace softtoken
