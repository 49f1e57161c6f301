// ASN.1 key methods: GOST R 34.10 public keys in certificates, private keys in PKCS#8, printing,
// comparison and CMS/PKCS#7 algorithm identifiers; and the two MAC key types.
#include "gost_ameth.h"

#include <openssl/cms.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gost_asn1.h"
#include "gost_err.h"
#include "gost_keys.h"
#include "gost_mac_key.h"
#include "p11_session.h"

namespace {

using Bytes = std::vector<unsigned char>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

const EC_KEY* ecOf(const EVP_PKEY* pkey) {
    return static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
}

size_t orderBytes(const EC_KEY* ec) {
    return static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_order(EC_KEY_get0_group(ec))));
}

int pubDecode(EVP_PKEY* pkey, const X509_PUBKEY* pub) {
    ASN1_OBJECT* algObject = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    X509_ALGOR* algorithm = nullptr;
    if (!X509_PUBKEY_get0_param(&algObject, &bits, &bitsLen, &algorithm, pub) ||
        !decode_gost_algor_params(pkey, algorithm)) {
        return 0;
    }
    ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &bits, bitsLen);
    if (octets == nullptr) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    EC_KEY* ec = const_cast<EC_KEY*>(ecOf(pkey));
    const size_t n = orderBytes(ec);
    Bytes value(octets->data, octets->data + octets->length);
    ASN1_OCTET_STRING_free(octets);
    if (value.size() != 2 * n) {
        GOSTerr(0, GOST_R_INVALID_BUFFER_SIZE);
        return 0;
    }
    gost_reverse(value.data(), value.size());
    BnPtr y(BN_bin2bn(value.data(), static_cast<int>(n), nullptr), BN_free);
    BnPtr x(BN_bin2bn(value.data() + n, static_cast<int>(n), nullptr), BN_free);
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    PointPtr point(EC_POINT_new(group), EC_POINT_free);
    if (!x || !y || !point || !EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr) ||
        !EC_KEY_set_public_key(ec, point.get())) {
        GOSTerr(0, ERR_R_EC_LIB);
        return 0;
    }
    return 1;
}

int pubEncode(X509_PUBKEY* pub, const EVP_PKEY* pkey) {
    const EC_KEY* ec = ecOf(pkey);
    const EC_POINT* point = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
    if (point == nullptr) {
        GOSTerr(0, GOST_R_PUBLIC_KEY_UNDEFINED);
        return 0;
    }
    ASN1_STRING* params = encode_gost_algor_params(pkey);
    if (params == nullptr) {
        return 0;
    }
    const size_t n = orderBytes(ec);
    BnPtr x(BN_new(), BN_free), y(BN_new(), BN_free);
    Bytes value(2 * n, 0);
    if (!x || !y || !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x.get(), y.get(), nullptr) ||
        BN_bn2binpad(y.get(), value.data(), static_cast<int>(n)) < 0 ||
        BN_bn2binpad(x.get(), value.data() + n, static_cast<int>(n)) < 0) {
        ASN1_STRING_free(params);
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    gost_reverse(value.data(), value.size());
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    unsigned char* der = nullptr;
    int derLen = 0;
    if (octets == nullptr || !ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size())) ||
        (derLen = i2d_ASN1_OCTET_STRING(octets, &der)) <= 0) {
        ASN1_OCTET_STRING_free(octets);
        ASN1_STRING_free(params);
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    ASN1_OCTET_STRING_free(octets);
    if (!X509_PUBKEY_set0_param(pub, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), V_ASN1_SEQUENCE, params, der, derLen)) {
        OPENSSL_free(der);
        ASN1_STRING_free(params);
        return 0;
    }
    return 1;
}

int pubCmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_KEY* ea = ecOf(a);
    const EC_KEY* eb = ecOf(b);
    const EC_POINT* pa = ea != nullptr ? EC_KEY_get0_public_key(ea) : nullptr;
    const EC_POINT* pb = eb != nullptr ? EC_KEY_get0_public_key(eb) : nullptr;
    if (pa == nullptr || pb == nullptr) {
        return 0;
    }
    return EC_POINT_cmp(EC_KEY_get0_group(eb), pa, pb, nullptr) == 0 ? 1 : 0;
}

// Private key forms: raw key (+ masks), OCTET STRING, INTEGER or MASKED_GOST_KEY.
BIGNUM* unmask(const unsigned char* data, size_t length, size_t n, const EC_KEY* ec) {
    if (length == 0 || length % n != 0) {
        return nullptr;
    }
    BIGNUM* key = gost_le_to_bn(data, n, nullptr);
    if (key == nullptr) {
        return nullptr;
    }
    if (length == n) {
        return key;
    }
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    BN_CTX* ctx = BN_CTX_new();
    BnPtr mask(BN_new(), BN_free);
    bool ok = group != nullptr && ctx != nullptr && mask;
    for (size_t at = n; ok && at < length; at += n) {
        ok = gost_le_to_bn(data + at, n, mask.get()) != nullptr &&
             BN_mod_mul(key, key, mask.get(), EC_GROUP_get0_order(group), ctx);
    }
    BN_CTX_free(ctx);
    if (!ok) {
        BN_clear_free(key);
        return nullptr;
    }
    return key;
}

int privDecode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8) {
    const ASN1_OBJECT* algObject = nullptr;
    const unsigned char* data = nullptr;
    int dataLen = 0;
    const X509_ALGOR* algorithm = nullptr;
    if (!PKCS8_pkey_get0(&algObject, &data, &dataLen, &algorithm, p8) ||
        !decode_gost_algor_params(pkey, algorithm)) {
        return 0;
    }
    EC_KEY* ec = const_cast<EC_KEY*>(ecOf(pkey));
    const size_t n = static_cast<size_t>(gost_key_size(EVP_PKEY_get_base_id(pkey)));
    BIGNUM* key = nullptr;
    if (dataLen > 0 && static_cast<size_t>(dataLen) % n == 0) {
        key = unmask(data, static_cast<size_t>(dataLen), n, ec);
    } else if (dataLen > 0 && data[0] == V_ASN1_OCTET_STRING) {
        const unsigned char* cursor = data;
        ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &cursor, dataLen);
        if (octets != nullptr && (octets->length == 32 || octets->length == 64)) {
            key = gost_le_to_bn(octets->data, static_cast<size_t>(octets->length), nullptr);
        }
        ASN1_OCTET_STRING_free(octets);
    } else if (dataLen > 0 && data[0] == V_ASN1_INTEGER) {
        const unsigned char* cursor = data;
        ASN1_INTEGER* integer = d2i_ASN1_INTEGER(nullptr, &cursor, dataLen);
        if (integer != nullptr) {
            key = ASN1_INTEGER_to_BN(integer, nullptr);
        }
        ASN1_INTEGER_free(integer);
    } else if (dataLen > 0 && data[0] == (V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED)) {
        const unsigned char* cursor = data;
        MASKED_GOST_KEY* masked = d2i_MASKED_GOST_KEY(nullptr, &cursor, dataLen);
        if (masked != nullptr) {
            key = unmask(masked->masked_priv_key->data, static_cast<size_t>(masked->masked_priv_key->length), n, ec);
        }
        MASKED_GOST_KEY_free(masked);
    }
    if (key == nullptr) {
        GOSTerr(0, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    // The scalar must be a usable private key: 0 < key < q.
    const BIGNUM* order = EC_GROUP_get0_order(EC_KEY_get0_group(ec));
    if (BN_is_zero(key) || BN_is_negative(key) || BN_cmp(key, order) >= 0) {
        BN_clear_free(key);
        GOSTerr(0, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    const int ok = EC_KEY_set_private_key(ec, key);
    BN_clear_free(key);
    if (!ok) {
        GOSTerr(0, ERR_R_EC_LIB);
        return 0;
    }
    return gost_ec_compute_public(ec);
}

int privEncode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey) {
    const EC_KEY* ec = ecOf(pkey);
    const BIGNUM* priv = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
    if (priv == nullptr) {
        GOSTerr(0, GOST_R_KEY_IS_NOT_INITIALIZED);
        return 0;
    }
    const size_t n = static_cast<size_t>(gost_key_size(EVP_PKEY_get_base_id(pkey)));
    ASN1_STRING* params = encode_gost_algor_params(pkey);
    if (params == nullptr) {
        return 0;
    }
    unsigned char raw[64];
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    unsigned char* der = nullptr;
    int derLen = 0;
    const bool ok = octets != nullptr && gost_bn_to_le(priv, raw, n) && ASN1_OCTET_STRING_set(octets, raw, static_cast<int>(n)) &&
                    (derLen = i2d_ASN1_OCTET_STRING(octets, &der)) > 0;
    OPENSSL_cleanse(raw, sizeof raw);
    ASN1_OCTET_STRING_free(octets);
    if (!ok || !PKCS8_pkey_set0(p8, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), 0, V_ASN1_SEQUENCE, params, der, derLen)) {
        OPENSSL_clear_free(der, static_cast<size_t>(derLen > 0 ? derLen : 0));
        ASN1_STRING_free(params);
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return 1;
}

int printKey(BIO* out, const EVP_PKEY* pkey, int indent, int form) {
    const EC_KEY* ec = ecOf(pkey);
    if (indent > 128) {
        indent = 128;
    }
    if (form == 2) {
        const BIGNUM* priv = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
        BIO_indent(out, indent, 128);
        BIO_printf(out, "Private key: ");
        if (priv == nullptr) {
            BIO_printf(out, "<undefined>");
        } else {
            BN_print(out, priv);
        }
        BIO_printf(out, "\n");
    }
    if (form >= 1) {
        const EC_POINT* point = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
        BnPtr x(BN_new(), BN_free), y(BN_new(), BN_free);
        if (point == nullptr || !x || !y ||
            !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x.get(), y.get(), nullptr)) {
            GOSTerr(0, GOST_R_PUBLIC_KEY_UNDEFINED);
            return 0;
        }
        BIO_indent(out, indent, 128);
        BIO_printf(out, "Public key:\n");
        BIO_indent(out, indent + 3, 128);
        BIO_printf(out, "X:");
        BN_print(out, x.get());
        BIO_printf(out, "\n");
        BIO_indent(out, indent + 3, 128);
        BIO_printf(out, "Y:");
        BN_print(out, y.get());
        BIO_printf(out, "\n");
    }
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    const int curveNid = group != nullptr ? EC_GROUP_get_curve_name(group) : NID_undef;
    BIO_indent(out, indent, 128);
    BIO_printf(out, "Parameter set: %s\n", OBJ_nid2ln(curveNid));
    return 1;
}

int privPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) { return printKey(out, pkey, indent, 2); }
int pubPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) { return printKey(out, pkey, indent, 1); }
int paramPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) { return printKey(out, pkey, indent, 0); }

int paramMissing(const EVP_PKEY* pkey) {
    const EC_KEY* ec = ecOf(pkey);
    return ec == nullptr || EC_KEY_get0_group(ec) == nullptr ? 1 : 0;
}

int paramCmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_KEY* ea = ecOf(a);
    const EC_KEY* eb = ecOf(b);
    if (ea == nullptr || eb == nullptr || EC_KEY_get0_group(ea) == nullptr || EC_KEY_get0_group(eb) == nullptr) {
        return 0;
    }
    return EC_GROUP_get_curve_name(EC_KEY_get0_group(ea)) == EC_GROUP_get_curve_name(EC_KEY_get0_group(eb)) ? 1 : 0;
}

int paramCopy(EVP_PKEY* to, const EVP_PKEY* from) {
    if (EVP_PKEY_get_base_id(to) != EVP_PKEY_get_base_id(from)) {
        GOSTerr(0, GOST_R_INCOMPATIBLE_ALGORITHMS);
        return 0;
    }
    const EC_KEY* source = ecOf(from);
    if (source == nullptr || EC_KEY_get0_group(source) == nullptr) {
        GOSTerr(0, GOST_R_KEY_PARAMETERS_MISSING);
        return 0;
    }
    EC_KEY* target = const_cast<EC_KEY*>(ecOf(to));
    if (target == nullptr) {
        target = EC_KEY_new();
        if (target == nullptr || !EVP_PKEY_assign(to, EVP_PKEY_get_base_id(from), target)) {
            EC_KEY_free(target);
            return 0;
        }
    }
    if (!EC_KEY_set_group(target, EC_KEY_get0_group(source))) {
        return 0;
    }
    if (EC_KEY_get0_private_key(target) != nullptr) {
        return gost_ec_compute_public(target);
    }
    return 1;
}

int defaultDigest(int keyType) {
    switch (keyType) {
        case NID_id_GostR3410_2001: return NID_id_GostR3411_94;
        case NID_id_GostR3410_2012_256: return NID_id_GostR3411_2012_256;
        case NID_id_GostR3410_2012_512: return NID_id_GostR3411_2012_512;
        default: return NID_undef;
    }
}

int keyCtrl(EVP_PKEY* pkey, int op, long arg1, void* arg2) {
    const int keyType = EVP_PKEY_get_base_id(pkey);
    if (gost_key_size(keyType) == 0) {
        return -1;
    }
    X509_ALGOR* digestAlg = nullptr;
    X509_ALGOR* signatureAlg = nullptr;
    switch (op) {
        case ASN1_PKEY_CTRL_DEFAULT_MD_NID:
            *static_cast<int*>(arg2) = defaultDigest(keyType);
            return 2;
        case ASN1_PKEY_CTRL_PKCS7_SIGN:
            if (arg1 == 0) {
                PKCS7_SIGNER_INFO_get0_algs(static_cast<PKCS7_SIGNER_INFO*>(arg2), nullptr, &digestAlg, &signatureAlg);
            }
            break;
        case ASN1_PKEY_CTRL_CMS_SIGN:
            if (arg1 == 0) {
                CMS_SignerInfo_get0_algs(static_cast<CMS_SignerInfo*>(arg2), nullptr, nullptr, &digestAlg, &signatureAlg);
            }
            break;
        case ASN1_PKEY_CTRL_PKCS7_ENCRYPT:
        case ASN1_PKEY_CTRL_CMS_ENVELOPE: {
            if (arg1 != 0) {
                return 1;
            }
            X509_ALGOR* keyEncryption = nullptr;
            if (op == ASN1_PKEY_CTRL_PKCS7_ENCRYPT) {
                PKCS7_RECIP_INFO_get0_alg(static_cast<PKCS7_RECIP_INFO*>(arg2), &keyEncryption);
            } else {
                CMS_RecipientInfo_ktri_get0_algs(static_cast<CMS_RecipientInfo*>(arg2), nullptr, nullptr, &keyEncryption);
            }
            ASN1_STRING* params = encode_gost_algor_params(pkey);
            if (params == nullptr || keyEncryption == nullptr) {
                ASN1_STRING_free(params);
                return -1;
            }
            X509_ALGOR_set0(keyEncryption, OBJ_nid2obj(keyType), V_ASN1_SEQUENCE, params);
            return 1;
        }
        default:
            return -2;
    }
    if (digestAlg != nullptr) {
        X509_ALGOR_set0(digestAlg, OBJ_nid2obj(defaultDigest(keyType)), V_ASN1_NULL, nullptr);
    }
    if (signatureAlg != nullptr) {
        X509_ALGOR_set0(signatureAlg, OBJ_nid2obj(keyType), V_ASN1_NULL, nullptr);
    }
    return 1;
}

int keySize(const EVP_PKEY* pkey) { return 2 * gost_key_size(EVP_PKEY_get_base_id(pkey)); }
int keyBits(const EVP_PKEY* pkey) { return 8 * gost_key_size(EVP_PKEY_get_base_id(pkey)); }

void keyFree(EVP_PKEY* pkey) {
    EC_KEY* ec = const_cast<EC_KEY*>(ecOf(pkey));
    if (ec == nullptr) {
        return;
    }
    auto* ref = static_cast<p11_key_ref*>(EC_KEY_get_ex_data(ec, 0));
    if (ref != nullptr) {
        p11_session_free(ref->session);
        OPENSSL_free(ref);
        EC_KEY_set_ex_data(ec, 0, nullptr);
    }
    EC_KEY_free(ec);
}

int paramDecode2001(EVP_PKEY* pkey, const unsigned char** der, int length) {
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, der, length);
    if (object == nullptr) {
        return 0;
    }
    const int curveNid = OBJ_obj2nid(object);
    ASN1_OBJECT_free(object);
    EC_KEY* ec = const_cast<EC_KEY*>(ecOf(pkey));
    if (ec == nullptr) {
        ec = EC_KEY_new();
        if (ec == nullptr || !EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, ec)) {
            EC_KEY_free(ec);
            return 0;
        }
    }
    return fill_gost_ec_params(ec, curveNid);
}

int paramEncode2001(const EVP_PKEY* pkey, unsigned char** der) {
    const EC_KEY* ec = ecOf(pkey);
    if (ec == nullptr || EC_KEY_get0_group(ec) == nullptr) {
        return 0;
    }
    return i2d_ASN1_OBJECT(OBJ_nid2obj(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec))), der);
}

}  // namespace

int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD** ameth, const char* pemName, const char* info) {
    *ameth = EVP_PKEY_asn1_new(nid, ASN1_PKEY_SIGPARAM_NULL, pemName, info);
    if (*ameth == nullptr) {
        return 0;
    }
    if (nid == NID_id_Gost28147_89_MAC || nid == NID_gost_mac_12) {
        gost_mac_register_ameth(*ameth);
        return 1;
    }
    EVP_PKEY_asn1_set_public(*ameth, pubDecode, pubEncode, pubCmp, pubPrint, keySize, keyBits);
    EVP_PKEY_asn1_set_private(*ameth, privDecode, privEncode, privPrint);
    EVP_PKEY_asn1_set_param(*ameth, nid == NID_id_GostR3410_2001 ? paramDecode2001 : nullptr,
                            nid == NID_id_GostR3410_2001 ? paramEncode2001 : nullptr, paramMissing, paramCopy,
                            paramCmp, nid == NID_id_GostR3410_2001 ? paramPrint : nullptr);
    EVP_PKEY_asn1_set_free(*ameth, keyFree);
    EVP_PKEY_asn1_set_ctrl(*ameth, keyCtrl);
    EVP_PKEY_asn1_set_security_bits(*ameth, keyBits);
    return 1;
}
