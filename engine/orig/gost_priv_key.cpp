// GOST private keys in PKCS#8. Read: the little-endian scalar optionally followed by masks, an
// INTEGER, a MASKED_GOST_KEY or an OCTET STRING; written: the OCTET STRING form.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "gost-common/gost_asn1.h"
#include "gost-common/gost_private_key.h"
#include "orig/gost_asn1_meth.h"
#include "orig/gost_key_params.h"
#include "soft/soft_ec_key.h"
#include "tv/c_boundary_guard.h"
#include "tv/openssl_handles.h"
#include "util/der_octets.h"
#include "util/errors.h"

namespace tveng {
namespace {

// Reads a DER INTEGER from the start of the key field into a secure bignum. The INTEGER's content
// may be at most `size` bytes long and must not be negative. With a `size` of 32, for example, a
// 33-byte magnitude is refused and a 20-byte one is accepted as a small scalar.
openssl::SecretBignumPtr fromInteger(const unsigned char* data, int length, size_t size) {
    const unsigned char* cursor = data;
    const openssl::Asn1IntegerPtr integer(d2i_ASN1_INTEGER(nullptr, &cursor, length));
    // No wider than the scalar and not negative.
    if (!integer || ASN1_STRING_length(integer.get()) > static_cast<int>(size) ||
        ASN1_STRING_type(integer.get()) == V_ASN1_NEG_INTEGER) {
        return nullptr;
    }
    // BN_secure_new asks for secure-heap memory, so the private scalar is not kept in ordinary
    // heap memory where that heap is set up.
    openssl::SecretBignumPtr bn(BN_secure_new());
    if (!bn || ASN1_INTEGER_to_BN(integer.get(), bn.get()) == nullptr) {
        return nullptr;
    }
    return bn;
}

// Decodes a MASKED_GOST_KEY sequence and unmasks its masked_priv_key octets over the group of
// `ec`. A sequence that lacks that field is refused before any unmasking.
openssl::SecretBignumPtr fromMasked(const EC_KEY* ec, const unsigned char* data, int length,
                                    size_t size) {
    const unsigned char* cursor = data;
    const MaskedGostKeyPtr masked(d2i_MASKED_GOST_KEY(nullptr, &cursor, length));
    if (!masked || masked->masked_priv_key == nullptr) {
        return nullptr;
    }
    return gost_unmask_private_key(
        EC_KEY_get0_group(ec), ASN1_STRING_get0_data(masked->masked_priv_key),
        static_cast<size_t>(ASN1_STRING_length(masked->masked_priv_key)), size);
}

// Reads an OCTET STRING whose content is the little-endian scalar. Content that is empty or longer
// than `size` is refused.
openssl::SecretBignumPtr fromOctets(const unsigned char* data, int length, size_t size) {
    const unsigned char* cursor = data;
    const openssl::Asn1OctetStringPtr octets(d2i_ASN1_OCTET_STRING(nullptr, &cursor, length));
    if (!octets) {
        return nullptr;
    }
    const int n = ASN1_STRING_length(octets.get());
    // Up to the key size: GnuTLS drops the zero top bytes of the little-endian scalar, so one
    // key in 256 arrives a byte short. A short string must fill the field, so that a length that
    // lies is not read as a shorter key.
    const bool fills = cursor == data + length;
    // Example with a `size` of 32: a 33-byte field holding 04 1F and 31 content bytes ends exactly
    // at the field's end, so it is taken as a 31-byte scalar. If the same 33 bytes sat in a
    // 40-byte field, `cursor` would stop 7 bytes early and the key is refused.
    if (n <= 0 || static_cast<size_t>(n) > size || (static_cast<size_t>(n) < size && !fills)) {
        return nullptr;
    }
    openssl::SecretBignumPtr bn(BN_secure_new());
    // Byte 0 is the least significant, so a string that is one byte short only leaves the top byte
    // of the scalar zero.
    if (!bn || BN_lebin2bn(ASN1_STRING_get0_data(octets.get()), n, bn.get()) == nullptr) {
        return nullptr;
    }
    return bn;
}

// Passes `d` to the set_private slot of the engine key bound to `ec`. An EC_KEY with no engine
// instance, or a table without that slot, is an internal error. Otherwise the slot's own result is
// returned.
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

// Decodes a PKCS#8 GOST private key and runs inside guardCBoundary, which has 0 as its failure
// value. The algorithm parameters are decoded first. The body is then read by its shape and handed
// to the engine key.
int gostPrivDecode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        const ASN1_OBJECT* object = nullptr;
        const unsigned char* data = nullptr;
        int length = 0;
        const X509_ALGOR* algorithm = nullptr;
        if (PKCS8_pkey_get0(&object, &data, &length, &algorithm, p8) != 1 ||
            gostDecodeAlgorParams(pkey, algorithm) != 1) {
            return 0;
        }
        EC_KEY* ec = gostEcOf(pkey);
        const size_t size = gost_key_size(EVP_PKEY_get_base_id(pkey));
        openssl::SecretBignumPtr key;
        // This check runs before the tag is looked at. A body whose length is a whole multiple of
        // `size` is read as the raw scalar followed by masks: with a `size` of 32, a 96-byte body
        // is the scalar plus two masks.
        if (length > 0 && static_cast<size_t>(length) % size == 0) {
            key = gost_unmask_private_key(EC_KEY_get0_group(ec), data, static_cast<size_t>(length),
                                          size);
        } else if (length > 0) {
            // Otherwise the first byte is the DER tag: 0x02 is an INTEGER, 0x30 (SEQUENCE and
            // constructed) is a MASKED_GOST_KEY, and 0x04 is an OCTET STRING. Any other tag leaves
            // `key` null.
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
        // Every way of failing to get a scalar ends here and is reported as gost_invalid_paramset,
        // including an empty body and an unknown tag.
        if (!key) {
            TVENG_GOST_ERR(gost_invalid_paramset);
            return 0;
        }
        return setPrivate(ec, key.get());
    });
}

// Writes the private scalar as exactly `size` little-endian bytes inside a DER OCTET STRING,
// together with the encoded algorithm parameters. A key without a scalar, or an algorithm with no
// key size, is reported as not initialized.
int gostPrivEncode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        const EC_KEY* ec = gostEcOf(pkey);
        const BIGNUM* d = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
        const int algorithm = EVP_PKEY_get_base_id(pkey);
        const size_t size = gost_key_size(algorithm);
        if (d == nullptr || size == 0) {
            TVENG_GOST_ERR(gost_key_is_not_initialized);
            return 0;
        }
        // The room holds at most 64 bytes, so `size` must not be larger than that.
        unsigned char scalar[64];
        unsigned char* der = nullptr;
        // BN_bn2lebinpad returns -1 when `d` does not fit in `size` bytes, so such a scalar fails
        // the comparison. A shorter scalar gets zero high bytes: with a `size` of 32, a 31-byte
        // scalar ends in 0x00.
        const int derLength =
            BN_bn2lebinpad(d, scalar, static_cast<int>(size)) == static_cast<int>(size)
                ? octetsToDer(scalar, size, &der)
                : 0;
        // The scalar is wiped on every path, whether or not encoding succeeded, before anything
        // can return.
        OPENSSL_cleanse(scalar, sizeof scalar);
        if (derLength <= 0) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
        ASN1_STRING* params = gostEncodeAlgorParams(pkey);
        // On success PKCS8_pkey_set0 owns `params` and `der`. On failure both are released here,
        // and `der` is cleared first because it holds the scalar.
        if (params == nullptr || PKCS8_pkey_set0(p8, OBJ_nid2obj(algorithm), 0, V_ASN1_SEQUENCE,
                                                 params, der, derLength) != 1) {
            ASN1_STRING_free(params);
            OPENSSL_clear_free(der, static_cast<size_t>(derLength));
            return 0;
        }
        return 1;
    });
}

}  // namespace tveng
