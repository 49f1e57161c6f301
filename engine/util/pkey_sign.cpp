// Shared pkey sign and RSA pkey decrypt.
#include "util/pkey_sign.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <memory>

#include "orig/gost_key_params.h"
#include "orig/gost_keyx.h"
#include "tv/c_boundary_guard.h"
#include "tv/openssl_handles.h"
#include "util/ec_key_method.h"
#include "util/errors.h"
#include "util/rsa_method.h"

namespace tveng {
namespace {

using SignFn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
using DecryptFn = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// OpenSSL's built-in sign and decrypt functions, saved by installRsaPkeySign and
// installEcPkeySign. Keys that carry no engine key are handed to them.
SignFn g_opensslRsaSign = nullptr;
SignFn g_opensslEcSign = nullptr;
DecryptFn g_opensslRsaDecrypt = nullptr;

struct HashMapping {
    int nid;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
};
// The digests the token can use for PSS and OAEP, with the matching MGF1 type. Any other digest,
// and no digest, fails with ERR_R_UNSUPPORTED.
const HashMapping kHashes[] = {
    {NID_sha1, CKM_SHA_1, CKG_MGF1_SHA1},      {NID_sha256, CKM_SHA256, CKG_MGF1_SHA256},
    {NID_sha384, CKM_SHA384, CKG_MGF1_SHA384}, {NID_sha512, CKM_SHA512, CKG_MGF1_SHA512},
    {NID_sha224, CKM_SHA224, CKG_MGF1_SHA224},
};

const HashMapping* hashMapping(const EVP_MD* md) {
    const int nid = md == nullptr ? NID_undef : EVP_MD_get_type(md);
    for (const HashMapping& m : kHashes) {
        if (m.nid == nid) {
            return &m;
        }
    }
    TVENG_ERR(ERR_R_UNSUPPORTED);
    return nullptr;
}

// PSS salt length for the token: the digest size, the maximum, or the number as given.
bool pssSaltLength(const RSA* rsa, const EVP_MD* md, int salt, unsigned long* out) {
    const int digestSize = EVP_MD_get_size(md);
    if (salt == RSA_PSS_SALTLEN_DIGEST) {
        salt = digestSize;
    } else if (salt == RSA_PSS_SALTLEN_MAX_SIGN || salt == RSA_PSS_SALTLEN_MAX) {
        // The largest salt is emLen - hLen - 2. For a 2048-bit key with SHA-256 that is 256 - 32 -
        // 2 = 222.
        salt = RSA_size(rsa) - digestSize - 2;
        // When the modulus has bits % 8 == 1, the encoded message is one byte shorter. For
        // example, a 2049-bit key has RSA_size 257: 257 - 32 - 2 = 223, minus 1 = 222.
        if ((RSA_bits(rsa) & 7) == 1) {
            --salt;
        }
    }
    // Any other negative setting fails here, as does a maximum that comes out negative for a key
    // too small for the digest.
    if (salt < 0) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return false;
    }
    *out = static_cast<unsigned long>(salt);
    return true;
}

// RSA keys without an engine key go to OpenSSL's sign. Keys with one sign on the token, with
// padding and PSS settings turned into its parameters.
int rsaSign(EVP_PKEY_CTX* ctx, RSA* rsa, unsigned char* sig, size_t* siglen,
            const unsigned char* tbs, size_t tbslen) {
    EngKeyObj key = engKeyOfRsa(rsa);
    if (key.inst == nullptr) {
        return g_opensslRsaSign(ctx, sig, siglen, tbs, tbslen);
    }
    int padding = 0;
    if (EVP_PKEY_CTX_get_rsa_padding(ctx, &padding) <= 0) {
        return 0;
    }
    // Only PKCS#1 v1.5, raw and PSS padding reach the token; every other mode is refused.
    if (padding != RSA_PKCS1_PADDING && padding != RSA_NO_PADDING &&
        padding != RSA_PKCS1_PSS_PADDING) {
        TVENG_ERR(ERR_R_UNSUPPORTED);
        return 0;
    }
    const EVP_MD* md = nullptr;
    if (EVP_PKEY_CTX_get_signature_md(ctx, &md) <= 0) {
        return 0;
    }
    CK_RSA_PKCS_PSS_PARAMS pss{};
    RsaPaddingRecord record{padding, nullptr, nullptr};
    // Without a digest, tbs goes to the token as it is, with no length check, and record.pss stays
    // null.
    if (md != nullptr) {
        // tbs must be exactly the digest, for example 32 bytes for SHA-256.
        if (static_cast<size_t>(EVP_MD_get_size(md)) != tbslen) {
            TVENG_ERR(wrong_digest_len);
            return 0;
        }
        if (padding == RSA_PKCS1_PADDING) {
            // RSA_sign builds the DigestInfo and reaches the key through the RSA method.
            unsigned int length = 0;
            const int rc = RSA_sign(EVP_MD_get_type(md), tbs, static_cast<unsigned int>(tbslen),
                                    sig, &length, rsa);
            // *siglen changes only on success, so on failure it keeps the size signImpl set.
            if (rc == 1) {
                *siglen = length;
            }
            return rc;
        }
        if (padding == RSA_PKCS1_PSS_PADDING) {
            const EVP_MD* mgf1 = nullptr;
            int salt = 0;
            if (EVP_PKEY_CTX_get_rsa_mgf1_md(ctx, &mgf1) <= 0 ||
                EVP_PKEY_CTX_get_rsa_pss_saltlen(ctx, &salt) <= 0) {
                return 0;
            }
            const HashMapping* hash = hashMapping(md);
            // An unset MGF1 digest defaults to the signing digest.
            const HashMapping* mgf = hashMapping(mgf1 != nullptr ? mgf1 : md);
            if (hash == nullptr || mgf == nullptr || !pssSaltLength(rsa, md, salt, &pss.s_len)) {
                return 0;
            }
            pss.hash_alg = hash->hash;
            pss.mgf = mgf->mgf;
            record.pss = &pss;
        }
    }
    // For raw padding, and for PKCS#1 without a digest, the record carries only the padding.
    return key.ops->sign(&key, tbs, tbslen, sig, siglen, &record);
}

// The token returns an ECDSA_SIG through the last argument, not bytes in sig. It is DER-encoded
// here into sig.
int ecSign(EVP_PKEY_CTX* ctx, EC_KEY* ec, unsigned char* sig, size_t* siglen,
           const unsigned char* tbs, size_t tbslen) {
    EngKeyObj key = engKeyOfEc(ec);
    if (key.inst == nullptr) {
        return g_opensslEcSign(ctx, sig, siglen, tbs, tbslen);
    }
    // A copy, so whatever the token writes to its length cannot change the buffer size the DER
    // check below still needs.
    size_t scratch = *siglen;
    ECDSA_SIG* raw = nullptr;
    // Frees raw on failure too, in case the token set it before reporting the error.
    if (key.ops->sign(&key, tbs, tbslen, sig, &scratch, &raw) != 1 || raw == nullptr) {
        ECDSA_SIG_free(raw);
        return 0;
    }
    openssl::EcdsaSigPtr guard(raw);
    const int length = i2d_ECDSA_SIG(raw, nullptr);
    // The buffer is at least ECDSA_size bytes (checked in signImpl). An encoding longer than
    // *siglen is treated as an internal error.
    if (length <= 0 || static_cast<size_t>(length) > *siglen) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    unsigned char* p = sig;
    // i2d_ECDSA_SIG advances p, not sig, so sig still points at the start of the encoding.
    const int written = i2d_ECDSA_SIG(raw, &p);
    if (written <= 0) {
        return 0;
    }
    *siglen = static_cast<size_t>(written);
    return 1;
}

// GOST keys have no OpenSSL fallback: a key without an engine key fails. The key is read through
// EVP_PKEY_get0 as an EC_KEY.
int gostSign(EVP_PKEY* pkey, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
             size_t tbslen) {
    EngKeyObj key = engKeyOfEc(static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey)));
    if (key.inst == nullptr) {
        TVENG_ERR(wrong_key);
        return 0;
    }
    return key.ops->sign(&key, tbs, tbslen, sig, siglen, nullptr);
}

// Shared entry for RSA, EC and GOST signing. It finds the largest signature size for the key type:
// RSA modulus bytes, ECDSA_size, 64 for GOST 2001 and 2012-256, 128 for 2012-512. With sig null it
// only reports that size. Otherwise it checks the buffer, sets *siglen to the size and dispatches.
// The branches may shorten *siglen.
int signImpl(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
             size_t tbslen) {
    // No error is queued for a null siglen. The call simply fails.
    if (siglen == nullptr) {
        return 0;
    }
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    const int type = EVP_PKEY_get_base_id(pkey);
    RSA* rsa = nullptr;
    EC_KEY* ec = nullptr;
    size_t size = 0;
    if (type == EVP_PKEY_RSA) {
        rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey));
        if (rsa == nullptr) {
            return 0;
        }
        size = static_cast<size_t>(RSA_size(rsa));
    } else if (type == EVP_PKEY_EC) {
        ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey));
        if (ec == nullptr) {
            return 0;
        }
        size = static_cast<size_t>(ECDSA_size(ec));
    } else if (type == NID_id_GostR3410_2001 || type == NID_id_GostR3410_2012_256) {
        // These sizes are fixed signature lengths, not read from the key.
        size = 64;
    } else if (type == NID_id_GostR3410_2012_512) {
        size = 128;
    } else {
        TVENG_ERR(wrong_key);
        return 0;
    }
    if (sig == nullptr) {
        *siglen = size;
        return 1;
    }
    // For example, a 2048-bit RSA key needs at least 256 bytes.
    if (*siglen < size) {
        TVENG_ERR(buffer_too_small);
        return 0;
    }
    *siglen = size;
    // Exactly one of rsa and ec is set for RSA and EC keys. Both stay null for GOST keys.
    if (rsa != nullptr) {
        return rsaSign(ctx, rsa, sig, siglen, tbs, tbslen);
    }
    if (ec != nullptr) {
        return ecSign(ctx, ec, sig, siglen, tbs, tbslen);
    }
    return gostSign(pkey, sig, siglen, tbs, tbslen);
}

// GOST keys go to the GOST key-exchange decrypt. RSA keys without an engine key go to OpenSSL's
// own decrypt. Every other key type fails with wrong_key.
int decryptImpl(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                size_t inlen) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    const int type = EVP_PKEY_get_base_id(pkey);
    if (isGostKeyAlgorithm(type)) {
        return tv_eng_gost_pkey_decrypt(ctx, out, outlen, in, inlen);
    }
    if (type != EVP_PKEY_RSA) {
        TVENG_ERR(wrong_key);
        return 0;
    }
    const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
    if (rsa == nullptr) {
        return 0;
    }
    EngKeyObj key = engKeyOfRsa(rsa);
    if (key.inst == nullptr) {
        return g_opensslRsaDecrypt(ctx, out, outlen, in, inlen);
    }
    // Paddings other than OAEP go to the token in the record with no parameters. The token accepts
    // or refuses them.
    int padding = 0;
    if (EVP_PKEY_CTX_get_rsa_padding(ctx, &padding) <= 0) {
        return 0;
    }
    CK_RSA_PKCS_OAEP_PARAMS oaep{};
    RsaPaddingRecord record{padding, nullptr, nullptr};
    if (padding == RSA_PKCS1_OAEP_PADDING) {
        const EVP_MD* md = nullptr;
        const EVP_MD* mgf1 = nullptr;
        unsigned char* label = nullptr;
        if (EVP_PKEY_CTX_get_rsa_oaep_md(ctx, &md) <= 0 ||
            EVP_PKEY_CTX_get_rsa_mgf1_md(ctx, &mgf1) <= 0) {
            return 0;
        }
        // The control itself: OpenSSL's parameter form of it takes an empty label for a failure.
        const int labelLength = EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_TYPE_CRYPT,
                                                  EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL, 0, &label);
        if (labelLength < 0) {
            return 0;
        }
        // An unset OAEP digest means SHA-1. Through the fallback below, it is also the MGF1 digest
        // when none is set.
        if (md == nullptr) {
            md = EVP_sha1();
        }
        const HashMapping* hash = hashMapping(md);
        const HashMapping* mgf = hashMapping(mgf1 != nullptr ? mgf1 : md);
        if (hash == nullptr || mgf == nullptr) {
            return 0;
        }
        oaep.hash_alg = hash->hash;
        oaep.mgf = mgf->mgf;
        // A label is part of what was encrypted: the token must check it, not ignore it.
        if (labelLength > 0 && label != nullptr) {
            oaep.source = CKZ_DATA_SPECIFIED;
            oaep.source_data = label;
            oaep.source_data_len = static_cast<unsigned long>(labelLength);
        }
        record.oaep = &oaep;
    }
    // Keys whose operations table has no slot6 entry cannot decrypt. The call below goes through
    // that entry as an RsaDecryptFn.
    if (key.ops->slot6 == nullptr) {
        TVENG_ERR(function_not_permitted);
        return 0;
    }
    return reinterpret_cast<RsaDecryptFn>(key.ops->slot6)(&key, out, outlen, in, inlen, &record);
}

}  // namespace

// Makes the engine's RSA copy keep OpenSSL's sign and decrypt init functions and replaces only the
// sign and decrypt functions. It saves OpenSSL's originals for the fallback in rsaSign and
// decryptImpl. Returns 1, or 0 with an error queued.
int installRsaPkeySign(EVP_PKEY_METHOD* pmeth) {
    const EVP_PKEY_METHOD* builtin = EVP_PKEY_meth_find(EVP_PKEY_RSA);
    if (pmeth == nullptr || builtin == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    int (*signInit)(EVP_PKEY_CTX*) = nullptr;
    int (*decryptInit)(EVP_PKEY_CTX*) = nullptr;
    EVP_PKEY_meth_get_sign(builtin, &signInit, &g_opensslRsaSign);
    EVP_PKEY_meth_get_decrypt(builtin, &decryptInit, &g_opensslRsaDecrypt);
    if (g_opensslRsaSign == nullptr || g_opensslRsaDecrypt == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    EVP_PKEY_meth_set_sign(pmeth, signInit, tv_eng_pkey_sign);
    EVP_PKEY_meth_set_decrypt(pmeth, decryptInit, tv_eng_rsa_pkey_decrypt);
    return 1;
}

// The EC counterpart, for sign only. The copy keeps every other EC function as OpenSSL's.
int installEcPkeySign(EVP_PKEY_METHOD* pmeth) {
    const EVP_PKEY_METHOD* builtin = EVP_PKEY_meth_find(EVP_PKEY_EC);
    if (pmeth == nullptr || builtin == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    int (*signInit)(EVP_PKEY_CTX*) = nullptr;
    EVP_PKEY_meth_get_sign(builtin, &signInit, &g_opensslEcSign);
    if (g_opensslEcSign == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    EVP_PKEY_meth_set_sign(pmeth, signInit, tv_eng_pkey_sign);
    return 1;
}

}  // namespace tveng

// Runs signImpl inside tv::guardCBoundary, with 0 as its failure value.
int tv_eng_pkey_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen,
                     const unsigned char* tbs, size_t tbslen) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        return tveng::signImpl(ctx, sig, siglen, tbs, tbslen);
    });
}

// Runs decryptImpl inside tv::guardCBoundary, with 0 as its failure value.
int tv_eng_rsa_pkey_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                            const unsigned char* in, size_t inlen) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        return tveng::decryptImpl(ctx, out, outlen, in, inlen);
    });
}
