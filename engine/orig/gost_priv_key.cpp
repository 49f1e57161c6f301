// GOST private keys in PKCS#8. Read: the little-endian scalar optionally followed by masks, an
// INTEGER, a MASKED_GOST_KEY or an OCTET STRING; written: the OCTET STRING form.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <memory>
#include <vector>

#include "gost_asn1.h"
#include "orig/gost_ameth.h"
#include "orig/gost_key_params.h"
#include "soft/soft_ec_key.h"
#include "util/der_octets.h"
#include "util/errors.h"

namespace tveng {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

BnPtr noKey() {
    return BnPtr(nullptr, BN_clear_free);
}

BnPtr leToBn(const unsigned char* data, size_t length) {
    BnPtr bn(BN_secure_new(), BN_clear_free);
    if (!bn || BN_lebin2bn(data, static_cast<int>(length), bn.get()) == nullptr) {
        return noKey();
    }
    return bn;
}

// The first size-byte block is the masked key, each further block a mask: key = k * m1 * ... mod q.
BnPtr unmask(const EC_KEY* ec, const unsigned char* data, size_t length, size_t size) {
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    if (group == nullptr || length == 0 || length % size != 0) {
        return noKey();
    }
    BnPtr key = leToBn(data, size);
    if (!key || length == size) {
        return key;
    }
    BnCtxPtr bnCtx(BN_CTX_secure_new(), BN_CTX_free);
    if (!bnCtx) {
        return noKey();
    }
    for (size_t at = size; at < length; at += size) {
        BnPtr mask = leToBn(data + at, size);
        if (!mask || BN_mod_mul(key.get(), key.get(), mask.get(), EC_GROUP_get0_order(group),
                                bnCtx.get()) != 1) {
            return noKey();
        }
    }
    return key;
}

BnPtr fromInteger(const unsigned char* data, int length, size_t size) {
    const unsigned char* cursor = data;
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> integer(
        d2i_ASN1_INTEGER(nullptr, &cursor, length), ASN1_INTEGER_free);
    // No wider than the scalar and not negative.
    if (!integer || ASN1_STRING_length(integer.get()) > static_cast<int>(size) ||
        ASN1_STRING_type(integer.get()) == V_ASN1_NEG_INTEGER) {
        return noKey();
    }
    BnPtr bn(BN_secure_new(), BN_clear_free);
    if (!bn || ASN1_INTEGER_to_BN(integer.get(), bn.get()) == nullptr) {
        return noKey();
    }
    return bn;
}

BnPtr fromMasked(const EC_KEY* ec, const unsigned char* data, int length, size_t size) {
    const unsigned char* cursor = data;
    std::unique_ptr<MASKED_GOST_KEY, decltype(&MASKED_GOST_KEY_free)> masked(
        d2i_MASKED_GOST_KEY(nullptr, &cursor, length), MASKED_GOST_KEY_free);
    if (!masked || masked->masked_priv_key == nullptr) {
        return noKey();
    }
    return unmask(ec, ASN1_STRING_get0_data(masked->masked_priv_key),
                  static_cast<size_t>(ASN1_STRING_length(masked->masked_priv_key)), size);
}

BnPtr fromOctets(const unsigned char* data, int length, size_t size) {
    const OctetsPtr octets = octetsFromDer(data, length);
    if (!octets) {
        return noKey();
    }
    const int n = ASN1_STRING_length(octets.get());
    // Up to the key size: GnuTLS drops the zero top bytes of the little-endian scalar, so one
    // key in 256 arrives a byte short.
    if (n <= 0 || static_cast<size_t>(n) > size) {
        return noKey();
    }
    return leToBn(ASN1_STRING_get0_data(octets.get()), static_cast<size_t>(n));
}

int setPrivate(EC_KEY* ec, const BIGNUM* d) {
    EngKeyObj key = engKeyOfEc(ec);
    const auto set = reinterpret_cast<SetPrivateFn>(key.ops->set_private);
    if (key.inst == nullptr || set == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return set(&key, d);
}

}  // namespace

int gostPrivDecode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8) {
    try {
        const ASN1_OBJECT* object = nullptr;
        const unsigned char* data = nullptr;
        int length = 0;
        const X509_ALGOR* algorithm = nullptr;
        if (PKCS8_pkey_get0(&object, &data, &length, &algorithm, p8) != 1 ||
            gostDecodeAlgorParams(pkey, algorithm) != 1) {
            return 0;
        }
        EC_KEY* ec = gostEcOf(pkey);
        const size_t size = gostKeySize(EVP_PKEY_get_base_id(pkey));
        BnPtr key = noKey();
        if (length > 0 && static_cast<size_t>(length) % size == 0) {
            key = unmask(ec, data, static_cast<size_t>(length), size);
        } else if (length > 0) {
            switch (data[0]) {
                case V_ASN1_INTEGER:
                    key = fromInteger(data, length, size);
                    break;
                case V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED:
                    key = fromMasked(ec, data, length, size);
                    break;
                case V_ASN1_OCTET_STRING:
                    key = fromOctets(data, length, size);
                    break;
                default:
                    break;
            }
        }
        if (!key) {
            TVENG_GOST_ERR(gost_invalid_paramset);
            return 0;
        }
        return setPrivate(ec, key.get());
    } catch (...) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
}

int gostPrivEncode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey) {
    try {
        const EC_KEY* ec = gostEcOf(pkey);
        const BIGNUM* d = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
        const int algorithm = EVP_PKEY_get_base_id(pkey);
        const size_t size = gostKeySize(algorithm);
        if (d == nullptr || size == 0) {
            TVENG_GOST_ERR(gost_key_is_not_initialized);
            return 0;
        }
        unsigned char scalar[64];
        unsigned char* der = nullptr;
        const int derLength =
            BN_bn2lebinpad(d, scalar, static_cast<int>(size)) == static_cast<int>(size)
                ? octetsToDer(scalar, size, &der)
                : 0;
        OPENSSL_cleanse(scalar, sizeof scalar);
        if (derLength <= 0) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
        ASN1_STRING* params = gostEncodeAlgorParams(pkey);
        if (params == nullptr || PKCS8_pkey_set0(p8, OBJ_nid2obj(algorithm), 0, V_ASN1_SEQUENCE,
                                                 params, der, derLength) != 1) {
            ASN1_STRING_free(params);
            OPENSSL_clear_free(der, static_cast<size_t>(derLength));
            return 0;
        }
        return 1;
    } catch (...) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
}

}  // namespace tveng
