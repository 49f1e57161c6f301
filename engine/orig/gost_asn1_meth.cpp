// GOST ASN.1 methods: public keys in SubjectPublicKeyInfo, parameters, sizes and the PKCS#7/CMS
// controls; the private-key and printing parts live beside this file.
#include "orig/gost_asn1_meth.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <memory>
#include <vector>

#include "crypto/point_conv.h"
#include "orig/gost_key_params.h"
#include "orig/gost_cms_envelope.h"
#include "soft/soft_ec_key.h"
#include "tv/c_boundary_guard.h"
#include "tv/openssl_handles.h"
#include "util/der_octets.h"
#include "util/errors.h"

namespace tveng {
namespace {

// Goes through the engine key's set_public slot. An EC_KEY without an engine key, or a key type
// without that slot, raises an internal error.
int setPublic(EC_KEY* ec, const unsigned char* xy, size_t length) {
    EngKeyObj key = engKeyOfEc(ec);
    const auto set = reinterpret_cast<SetPublicFn>(key.ops->set_public);
    if (key.inst == nullptr || set == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return set(&key, xy, length);
}

// Two passes of point2lebinpad: the first gets the length, the second fills the buffer. The x||y
// bytes are then wrapped in a DER OCTET STRING. X509_PUBKEY_set0_param takes params and der only
// on success; otherwise both are freed here.
int pubEncode(X509_PUBKEY* pub, const EVP_PKEY* pkey) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        const EC_KEY* ec = gostEcOf(pkey);
        size_t length = 0;
        if (point2lebinpad(ec, nullptr, &length) != 1) {
            return 0;
        }
        std::vector<unsigned char> xy(length);
        if (point2lebinpad(ec, xy.data(), &length) != 1) {
            return 0;
        }
        unsigned char* der = nullptr;
        const int derLength = octetsToDer(xy.data(), length, &der);
        if (derLength <= 0) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
        ASN1_STRING* params = gostEncodeAlgorParams(pkey);
        if (params == nullptr ||
            X509_PUBKEY_set0_param(pub, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), V_ASN1_SEQUENCE,
                                   params, der, derLength) != 1) {
            ASN1_STRING_free(params);
            OPENSSL_free(der);
            return 0;
        }
        return 1;
    });
}

// Returns 0 when either key has no point, 1 only for equal points. The comparison uses b's group.
int pubCmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_KEY* ea = gostEcOf(a);
    const EC_KEY* eb = gostEcOf(b);
    const EC_POINT* pa = ea != nullptr ? EC_KEY_get0_public_key(ea) : nullptr;
    const EC_POINT* pb = eb != nullptr ? EC_KEY_get0_public_key(eb) : nullptr;
    if (pa == nullptr || pb == nullptr) {
        return 0;
    }
    return EC_POINT_cmp(EC_KEY_get0_group(eb), pa, pb, nullptr) == 0 ? 1 : 0;
}

// Fixed sizes: 64 for GOST 2001, 94 and 2012-256; 128 for 2012-512; -1 for any other type.
int pkeySize(const EVP_PKEY* pkey) {
    switch (EVP_PKEY_get_base_id(pkey)) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_94:
        case NID_id_GostR3410_2012_256:
            return 64;
        case NID_id_GostR3410_2012_512:
            return 128;
        default:
            return -1;
    }
}

// Key size in bytes times eight; a size of 32 gives 256. An unknown type gives size 0, which
// becomes -1.
int pkeyBits(const EVP_PKEY* pkey) {
    const size_t size = gost_key_size(EVP_PKEY_get_base_id(pkey));
    return size == 0 ? -1 : static_cast<int>(8 * size);
}

void pkeyFree(EVP_PKEY* pkey) {
    EC_KEY_free(gostEcOf(pkey));
}

int paramMissing(const EVP_PKEY* pkey) {
    const EC_KEY* ec = gostEcOf(pkey);
    return ec == nullptr || EC_KEY_get0_group(ec) == nullptr ? 1 : 0;
}

// Parameters are copied by assigning `to` a fresh key of from's type on from's curve.
int paramCopy(EVP_PKEY* to, const EVP_PKEY* from) {
    const int curve = gostCurveOf(from);
    if (curve == NID_undef || gostAssignNewKey(to, EVP_PKEY_get_base_id(from), curve) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// An undefined curve compares unequal, even when both keys lack one.
int paramCmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const int ca = gostCurveOf(a);
    return ca != NID_undef && ca == gostCurveOf(b) ? 1 : 0;
}

// GOST R 34.10-2001 parameters on their own: the bare curve OID.
int paramDecode2001(EVP_PKEY* pkey, const unsigned char** der, int length) {
    openssl::Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, der, length));
    if (!object) {
        TVENG_GOST_ERR(gost_bad_key_parameters_format);
        return 0;
    }
    const int curve = OBJ_obj2nid(object.get());
    if (!gostParamsetAllowed(NID_id_GostR3410_2001, curve)) {
        TVENG_GOST_ERR(gost_invalid_paramset);
        return 0;
    }
    return gostAssignNewKey(pkey, NID_id_GostR3410_2001, curve);
}

int paramEncode2001(const EVP_PKEY* pkey, unsigned char** der) {
    const int curve = gostCurveOf(pkey);
    if (curve == NID_undef) {
        TVENG_GOST_ERR(gost_invalid_paramset);
        return 0;
    }
    return i2d_ASN1_OBJECT(OBJ_nid2obj(curve), der);
}

// Both algorithms get NULL parameters, and either one may be absent. It always returns 1.
int setSignAlgs(int keyType, X509_ALGOR* digest, X509_ALGOR* signature) {
    if (digest != nullptr) {
        X509_ALGOR_set0(digest, OBJ_nid2obj(gostDefaultDigest(keyType)), V_ASN1_NULL, nullptr);
    }
    if (signature != nullptr) {
        X509_ALGOR_set0(signature, OBJ_nid2obj(keyType), V_ASN1_NULL, nullptr);
    }
    return 1;
}

// Key types with no default digest get -1 for every op. In the sign and encrypt controls, p1 0
// does the work; other p1 values succeed with no change.
int pkeyCtrl(EVP_PKEY* pkey, int op, long p1, void* p2) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        const int keyType = EVP_PKEY_get_base_id(pkey);
        if (gostDefaultDigest(keyType) == NID_undef) {
            return -1;
        }
        X509_ALGOR* digest = nullptr;
        X509_ALGOR* signature = nullptr;
        switch (op) {
            case ASN1_PKEY_CTRL_PKCS7_SIGN:
                if (p1 == 0) {
                    PKCS7_SIGNER_INFO_get0_algs(static_cast<PKCS7_SIGNER_INFO*>(p2), nullptr,
                                                &digest, &signature);
                    return setSignAlgs(keyType, digest, signature);
                }
                return 1;
            case ASN1_PKEY_CTRL_CMS_SIGN:
                if (p1 == 0) {
                    CMS_SignerInfo_get0_algs(static_cast<CMS_SignerInfo*>(p2), nullptr, nullptr,
                                             &digest, &signature);
                    return setSignAlgs(keyType, digest, signature);
                }
                return 1;
            case ASN1_PKEY_CTRL_PKCS7_ENCRYPT:
                if (p1 == 0) {
                    X509_ALGOR* recipient = nullptr;
                    PKCS7_RECIP_INFO_get0_alg(static_cast<PKCS7_RECIP_INFO*>(p2), &recipient);
                    ASN1_STRING* params = gostEncodeAlgorParams(pkey);
                    if (params == nullptr || recipient == nullptr) {
                        ASN1_STRING_free(params);
                        return -1;
                    }
                    X509_ALGOR_set0(recipient, OBJ_nid2obj(keyType), V_ASN1_SEQUENCE, params);
                }
                return 1;
            case ASN1_PKEY_CTRL_DEFAULT_MD_NID:
                *static_cast<int*>(p2) = gostDefaultDigest(keyType);
                // 2 tells OpenSSL that this digest is mandatory for the key, not just the default.
                return 2;
            case ASN1_PKEY_CTRL_CMS_ENVELOPE:
                return tv_eng_gost_cms_envelope(pkey, p1, p2);
            case ASN1_PKEY_CTRL_CMS_RI_TYPE:
                *static_cast<int*>(p2) = CMS_RECIPINFO_TRANS;
                return 1;
            case ASN1_PKEY_CTRL_CMS_IS_RI_TYPE_SUPPORTED:
                // Recipient types numbered 1 or below are reported as supported. Higher ones, like
                // unknown ops, get -2.
                if (p1 <= 1) {
                    *static_cast<int*>(p2) = 1;
                    return 1;
                }
                return -2;
            default:
                return -2;
        }
    });
}

}  // namespace

// The algorithm parameters are decoded first, because they fix the curve. The size check below
// needs it.
int gostPubDecode(EVP_PKEY* pkey, const X509_PUBKEY* pub) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        const unsigned char* bits = nullptr;
        int bitsLength = 0;
        X509_ALGOR* algorithm = nullptr;
        if (X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, &algorithm, pub) != 1 ||
            gostDecodeAlgorParams(pkey, algorithm) != 1) {
            return 0;
        }
        // Bits that are no DER OCTET STRING: the key does not decode (d2i named the cause).
        const openssl::Asn1OctetStringPtr octets = octetsFromDer(bits, bitsLength);
        if (!octets) {
            TVENG_ERR(ERR_R_NESTED_ASN1_ERROR);
            return 0;
        }
        // x || y of exactly the curve's size; anything else is no point of this key.
        const size_t expected = gostCurvePublicSize(gostCurveOf(pkey));
        if (expected == 0 || static_cast<size_t>(ASN1_STRING_length(octets.get())) != expected) {
            TVENG_GOST_ERR(gost_bad_key_parameters_format);
            return 0;
        }
        return setPublic(gostEcOf(pkey), ASN1_STRING_get0_data(octets.get()), expected);
    });
}

// Parameter decode, encode and print are set only for GOST 2001. The other types get null there
// but share every other method. Security bits reuse pkeyBits.
int makeGostAsn1Method(int nid, const char* pem, const char* info, EVP_PKEY_ASN1_METHOD** ameth) {
    *ameth = EVP_PKEY_asn1_new(nid, ASN1_PKEY_SIGPARAM_NULL, pem, info);
    if (*ameth == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    const bool is2001 = nid == NID_id_GostR3410_2001;
    EVP_PKEY_asn1_set_free(*ameth, pkeyFree);
    EVP_PKEY_asn1_set_private(*ameth, gostPrivDecode, gostPrivEncode, gostPrivPrint);
    EVP_PKEY_asn1_set_public(*ameth, gostPubDecode, pubEncode, pubCmp, gostPubPrint, pkeySize,
                             pkeyBits);
    EVP_PKEY_asn1_set_param(*ameth, is2001 ? paramDecode2001 : nullptr,
                            is2001 ? paramEncode2001 : nullptr, paramMissing, paramCopy, paramCmp,
                            is2001 ? gostParamPrint : nullptr);
    EVP_PKEY_asn1_set_ctrl(*ameth, pkeyCtrl);
    EVP_PKEY_asn1_set_security_bits(*ameth, pkeyBits);
    return 1;
}

}  // namespace tveng
