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

#include "gost-common/gost_asn1.h"
#include "gost-common/gost_private_key.h"
#include "gost_err.h"
#include "gost_keys.h"
#include "gost_mac_key.h"
#include "p11_session.h"
#include "tv/openssl_handles.h"
#include "tv/secure_bytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

const EC_KEY* ecOf(const EVP_PKEY* pkey) {
    return static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
}

// Byte length of the group order, which is also the length of each coordinate and of the scalar:
// 32 for a 256-bit curve, 64 for a 512-bit one.
size_t orderBytes(const EC_KEY* ec) {
    return static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_order(EC_KEY_get0_group(ec))));
}

// Builds the SubjectPublicKeyInfo: algorithm parameters from encode_gost_algor_params, and as key
// bits a DER OCTET STRING of 2n bytes holding the point.
int pubEncode(X509_PUBKEY* pub, const EVP_PKEY* pkey) {
    const EC_KEY* ec = ecOf(pkey);
    const EC_POINT* point = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
    if (point == nullptr) {
        GOSTerr(0, GOST_R_PUBLIC_KEY_UNDEFINED);
        return 0;
    }
    openssl::Asn1StringPtr params(encode_gost_algor_params(pkey));
    if (!params) {
        return 0;
    }
    const size_t n = orderBytes(ec);
    openssl::BignumPtr x(BN_new()), y(BN_new());
    // With n = 32, y goes big-endian into bytes 0..31 and x into 32..63. Reversing all 64 bytes
    // then gives x little-endian in 0..31 and y little-endian in 32..63, the layout
    // gost_pub_decode expects.
    Bytes value(2 * n, 0);
    if (!x || !y ||
        !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x.get(), y.get(), nullptr) ||
        BN_bn2binpad(y.get(), value.data(), static_cast<int>(n)) < 0 ||
        BN_bn2binpad(x.get(), value.data() + n, static_cast<int>(n)) < 0) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    gost_reverse(value.data(), value.size());
    openssl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    unsigned char* der = nullptr;
    int derLen = 0;
    if (!octets ||
        !ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) ||
        (derLen = i2d_ASN1_OCTET_STRING(octets.get(), &der)) <= 0) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // On success the public key takes both params and der. On failure der is freed here and params
    // by its owner.
    if (!X509_PUBKEY_set0_param(pub, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), V_ASN1_SEQUENCE,
                                params.get(), der, derLen)) {
        OPENSSL_free(der);
        return 0;
    }
    params.release();  // the public key owns it now
    return 1;
}

// Equal (1) only when both keys have a point and the points compare equal on b's group. A missing
// point counts as unequal.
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

// Reads the algorithm parameters first, so that the key has its group and n before the private key
// bytes are parsed.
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
    const size_t n = gost_key_size(EVP_PKEY_get_base_id(pkey));
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    // Private key forms: raw key (+ masks), OCTET STRING, INTEGER or MASKED_GOST_KEY.
    openssl::SecretBignumPtr key;
    const unsigned char* cursor = data;
    // Checked before any tag, so a buffer whose whole length is a multiple of n goes to the raw
    // form even if it starts with a DER tag. With n = 32, 32 or 64 bytes take this branch, while a
    // 34-byte OCTET STRING (tag, length, 32 bytes) falls through to the next one.
    if (dataLen > 0 && static_cast<size_t>(dataLen) % n == 0) {
        key = gost_unmask_private_key(group, data, static_cast<size_t>(dataLen), n);
    } else if (dataLen > 0 && data[0] == V_ASN1_OCTET_STRING) {
        openssl::Asn1OctetStringPtr octets(d2i_ASN1_OCTET_STRING(nullptr, &cursor, dataLen));
        // 32 or 64 bytes, or shorter than the key size: GnuTLS drops the zero top bytes of the
        // little-endian scalar, so one key in 256 arrives a byte short. (Two bytes short, the DER
        // is n long and is read as a raw key above, as GnuTLS itself reads it.) A short string
        // must fill the field, so that a length that lies is not read as a shorter key.
        const size_t length = octets ? static_cast<size_t>(octets->length) : 0;
        const bool fills = cursor == data + dataLen;
        // Example with n = 32: 04 1F followed by 31 bytes fills the field and is accepted as a
        // 31-byte little-endian scalar. The same header followed by extra trailing bytes leaves
        // the cursor short of the end and is rejected.
        if (octets && (length == 32 || length == 64 || (length > 0 && length <= n && fills))) {
            key.reset(gost_le_to_bn(octets->data, static_cast<size_t>(octets->length), nullptr));
        }
        if (octets) {
            // The decoded copy of the secret is wiped before the owner frees it. The INTEGER and
            // masked branches do the same.
            OPENSSL_cleanse(octets->data, static_cast<size_t>(octets->length));
        }
    } else if (dataLen > 0 && data[0] == V_ASN1_INTEGER) {
        openssl::Asn1IntegerPtr integer(d2i_ASN1_INTEGER(nullptr, &cursor, dataLen));
        if (integer) {
            // An ASN.1 INTEGER is big-endian and signed. This is the only form whose value could
            // be negative, which the range check below rejects.
            key.reset(ASN1_INTEGER_to_BN(integer.get(), nullptr));
            OPENSSL_cleanse(integer->data, static_cast<size_t>(integer->length));
        }
    } else if (dataLen > 0 && data[0] == (V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED)) {
        MaskedGostKeyPtr masked(d2i_MASKED_GOST_KEY(nullptr, &cursor, dataLen));
        if (masked) {
            key = gost_unmask_private_key(group, masked->masked_priv_key->data,
                                          static_cast<size_t>(masked->masked_priv_key->length), n);
            OPENSSL_cleanse(masked->masked_priv_key->data,
                            static_cast<size_t>(masked->masked_priv_key->length));
        }
    }
    // Any unrecognised form, failed parse or refused length leaves key empty and ends here.
    if (!key) {
        GOSTerr(0, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    // The scalar must be a usable private key: 0 < key < q.
    const BIGNUM* order = EC_GROUP_get0_order(EC_KEY_get0_group(ec));
    if (BN_is_zero(key.get()) || BN_is_negative(key.get()) || BN_cmp(key.get(), order) >= 0) {
        GOSTerr(0, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    if (!EC_KEY_set_private_key(ec, key.get())) {
        GOSTerr(0, ERR_R_EC_LIB);
        return 0;
    }
    // The public point is derived from the new scalar, so a decoded private key always carries its
    // matching public key.
    return gost_ec_compute_public(ec);
}

// Writes the scalar as exactly n little-endian bytes in a DER OCTET STRING. This is the form
// privDecode accepts for a 32- or 64-byte string.
int privEncode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey) {
    const EC_KEY* ec = ecOf(pkey);
    const BIGNUM* priv = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
    if (priv == nullptr) {
        GOSTerr(0, GOST_R_KEY_IS_NOT_INITIALIZED);
        return 0;
    }
    const size_t n = gost_key_size(EVP_PKEY_get_base_id(pkey));
    ASN1_STRING* params = encode_gost_algor_params(pkey);
    if (params == nullptr) {
        return 0;
    }
    openssl::Asn1StringPtr paramsOwner(params);
    tv::SecureBytes raw(n);
    openssl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    unsigned char* der = nullptr;
    int derLen = 0;
    const bool ok = octets && gost_bn_to_le(priv, raw.data(), n) &&
                    ASN1_OCTET_STRING_set(octets.get(), raw.data(), static_cast<int>(n)) &&
                    (derLen = i2d_ASN1_OCTET_STRING(octets.get(), &der)) > 0;
    // Clears the temporary OCTET STRING's copy of the secret whether or not encoding succeeded.
    if (octets) {
        OPENSSL_cleanse(octets->data, static_cast<size_t>(octets->length));
    }
    if (!ok || !PKCS8_pkey_set0(p8, OBJ_nid2obj(EVP_PKEY_get_base_id(pkey)), 0, V_ASN1_SEQUENCE,
                                params, der, derLen)) {
        // On failure the DER buffer, which holds the key, is wiped before it is freed. params is
        // freed by paramsOwner.
        OPENSSL_clear_free(der, static_cast<size_t>(derLen > 0 ? derLen : 0));
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    paramsOwner.release();  // the PKCS#8 structure owns both now
    return 1;
}

// form 2 prints the private scalar, the public point and the parameter set. Form 1 prints the
// point and the set, and form 0 only the set. Indentation is capped at 128 columns.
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
        openssl::BignumPtr x(BN_new()), y(BN_new());
        // A missing point fails the whole print after any private-key line was already written.
        if (point == nullptr || !x || !y ||
            !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x.get(), y.get(),
                                             nullptr)) {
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
    // With no key or group, curveNid is NID_undef.
    BIO_printf(out, "Parameter set: %s\n", OBJ_nid2ln(curveNid));
    return 1;
}

int privPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    return printKey(out, pkey, indent, 2);
}
int pubPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    return printKey(out, pkey, indent, 1);
}
int paramPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    return printKey(out, pkey, indent, 0);
}

// 1 when there is no EC_KEY or it has no group yet.
int paramMissing(const EVP_PKEY* pkey) {
    const EC_KEY* ec = ecOf(pkey);
    return ec == nullptr || EC_KEY_get0_group(ec) == nullptr ? 1 : 0;
}

// Keys match only when both have groups with the same curve NID. Anything missing counts as a
// mismatch.
int paramCmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    const EC_KEY* ea = ecOf(a);
    const EC_KEY* eb = ecOf(b);
    if (ea == nullptr || eb == nullptr || EC_KEY_get0_group(ea) == nullptr ||
        EC_KEY_get0_group(eb) == nullptr) {
        return 0;
    }
    return EC_GROUP_get_curve_name(EC_KEY_get0_group(ea)) ==
                   EC_GROUP_get_curve_name(EC_KEY_get0_group(eb))
               ? 1
               : 0;
}

// Copies only the group, and only between keys of the same base type.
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
        openssl::EcKeyPtr fresh(EC_KEY_new());
        // EVP_PKEY_assign takes the new EC_KEY only on success, so the owner keeps it until then
        // and releases it afterwards.
        if (!fresh || !EVP_PKEY_assign(to, EVP_PKEY_get_base_id(from), fresh.get())) {
            return 0;
        }
        target = fresh.release();
    }
    if (!EC_KEY_set_group(target, EC_KEY_get0_group(source))) {
        return 0;
    }
    // A private key already present gets its public point recomputed on the new group, keeping the
    // two consistent.
    if (EC_KEY_get0_private_key(target) != nullptr) {
        return gost_ec_compute_public(target);
    }
    return 1;
}

// The digest paired with each signature type. Any other type gets NID_undef.
int defaultDigest(int keyType) {
    switch (keyType) {
        case NID_id_GostR3410_2001:
            return NID_id_GostR3411_94;
        case NID_id_GostR3410_2012_256:
            return NID_id_GostR3411_2012_256;
        case NID_id_GostR3410_2012_512:
            return NID_id_GostR3411_2012_512;
        default:
            return NID_undef;
    }
}

// Returns -1 for key types with no GOST key size, and -2 for unsupported operations.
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
            // 2 tells OpenSSL the digest is mandatory, not just a default.
            return 2;
        case ASN1_PKEY_CTRL_PKCS7_SIGN:
            // arg1 == 0 is the signing call. Verification calls leave both algorithms untouched
            // and return 1.
            if (arg1 == 0) {
                PKCS7_SIGNER_INFO_get0_algs(static_cast<PKCS7_SIGNER_INFO*>(arg2), nullptr,
                                            &digestAlg, &signatureAlg);
            }
            break;
        case ASN1_PKEY_CTRL_CMS_SIGN:
            if (arg1 == 0) {
                CMS_SignerInfo_get0_algs(static_cast<CMS_SignerInfo*>(arg2), nullptr, nullptr,
                                         &digestAlg, &signatureAlg);
            }
            break;
        case ASN1_PKEY_CTRL_PKCS7_ENCRYPT:
        case ASN1_PKEY_CTRL_CMS_ENVELOPE: {
            // Only the encrypting call (arg1 == 0) fills the key-encryption algorithm. Other calls
            // succeed with no change.
            if (arg1 != 0) {
                return 1;
            }
            X509_ALGOR* keyEncryption = nullptr;
            if (op == ASN1_PKEY_CTRL_PKCS7_ENCRYPT) {
                PKCS7_RECIP_INFO_get0_alg(static_cast<PKCS7_RECIP_INFO*>(arg2), &keyEncryption);
            } else {
                CMS_RecipientInfo_ktri_get0_algs(static_cast<CMS_RecipientInfo*>(arg2), nullptr,
                                                 nullptr, &keyEncryption);
            }
            openssl::Asn1StringPtr params(encode_gost_algor_params(pkey));
            if (!params || keyEncryption == nullptr) {
                return -1;
            }
            // The algorithm takes the parameters, which is why the owner releases them here.
            X509_ALGOR_set0(keyEncryption, OBJ_nid2obj(keyType), V_ASN1_SEQUENCE, params.release());
            return 1;
        }
        default:
            return -2;
    }
    // The digest identifier gets the type's default digest and the signature identifier the key
    // type, both with NULL parameters.
    if (digestAlg != nullptr) {
        X509_ALGOR_set0(digestAlg, OBJ_nid2obj(defaultDigest(keyType)), V_ASN1_NULL, nullptr);
    }
    if (signatureAlg != nullptr) {
        X509_ALGOR_set0(signatureAlg, OBJ_nid2obj(keyType), V_ASN1_NULL, nullptr);
    }
    return 1;
}

int keySize(const EVP_PKEY* pkey) {
    // 2n bytes, e.g. 64 for n = 32: twice the scalar size. For a type with no key size this is 0.
    return 2 * static_cast<int>(gost_key_size(EVP_PKEY_get_base_id(pkey)));
}
int keyBits(const EVP_PKEY* pkey) {
    // 8n bits, e.g. 256 for n = 32. It is also registered as the security bits.
    return 8 * static_cast<int>(gost_key_size(EVP_PKEY_get_base_id(pkey)));
}

void keyFree(EVP_PKEY* pkey) {
    EC_KEY* ec = const_cast<EC_KEY*>(ecOf(pkey));
    if (ec == nullptr) {
        return;
    }
    // Ex-data slot 0 may hold a p11_key_ref. Its session is released and the slot cleared before
    // the EC_KEY itself is freed.
    auto* ref = static_cast<p11_key_ref*>(EC_KEY_get_ex_data(ec, 0));
    if (ref != nullptr) {
        p11_session_free(ref->session);
        OPENSSL_free(ref);
        EC_KEY_set_ex_data(ec, 0, nullptr);
    }
    EC_KEY_free(ec);
}

// GOST R 34.10-2001 parameters are just a DER OBJECT IDENTIFIER naming the curve. The curve NID is
// applied through fill_gost_ec_params, and an EC_KEY is created first if the key has none.
int paramDecode2001(EVP_PKEY* pkey, const unsigned char** der, int length) {
    const openssl::Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, der, length));
    if (!object) {
        return 0;
    }
    const int curveNid = OBJ_obj2nid(object.get());
    EC_KEY* ec = const_cast<EC_KEY*>(ecOf(pkey));
    if (ec == nullptr) {
        openssl::EcKeyPtr fresh(EC_KEY_new());
        if (!fresh || !EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, fresh.get())) {
            return 0;
        }
        ec = fresh.release();
    }
    return fill_gost_ec_params(ec, curveNid);
}

// Writes the curve's OID, so it is the inverse of paramDecode2001. Fails with 0 when there is no
// group.
int paramEncode2001(const EVP_PKEY* pkey, unsigned char** der) {
    const EC_KEY* ec = ecOf(pkey);
    if (ec == nullptr || EC_KEY_get0_group(ec) == nullptr) {
        return 0;
    }
    return i2d_ASN1_OBJECT(OBJ_nid2obj(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec))), der);
}

}  // namespace

// Decoding the parameters first gives the key its group, so n is the order size of the parameter
// set named in the certificate.
int gost_pub_decode(EVP_PKEY* pkey, const X509_PUBKEY* pub) {
    ASN1_OBJECT* algObject = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLen = 0;
    X509_ALGOR* algorithm = nullptr;
    if (!X509_PUBKEY_get0_param(&algObject, &bits, &bitsLen, &algorithm, pub) ||
        !decode_gost_algor_params(pkey, algorithm)) {
        return 0;
    }
    // Bits that are no DER OCTET STRING: the key does not decode (d2i named the cause).
    ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &bits, bitsLen);
    if (octets == nullptr) {
        GOSTerr(0, ERR_R_NESTED_ASN1_ERROR);
        return 0;
    }
    EC_KEY* ec = const_cast<EC_KEY*>(ecOf(pkey));
    const size_t n = orderBytes(ec);
    Bytes value(octets->data, octets->data + octets->length);
    ASN1_OCTET_STRING_free(octets);
    // The OCTET STRING must be exactly 2n bytes, x then y. Any other length is refused before any
    // coordinate is read.
    if (value.size() != 2 * n) {
        GOSTerr(0, GOST_R_INVALID_BUFFER_SIZE);
        return 0;
    }
    // Reversing the little-endian x || y buffer puts big-endian y in the first n bytes and
    // big-endian x in the last n.
    gost_reverse(value.data(), value.size());
    openssl::BignumPtr y(BN_bin2bn(value.data(), static_cast<int>(n), nullptr));
    openssl::BignumPtr x(BN_bin2bn(value.data() + n, static_cast<int>(n), nullptr));
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    openssl::EcPointPtr point(EC_POINT_new(group));
    // Setting the affine coordinates rejects a point that does not satisfy the curve equation, so
    // such a point is never stored.
    if (!x || !y || !point ||
        !EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr) ||
        !EC_KEY_set_public_key(ec, point.get())) {
        GOSTerr(0, ERR_R_EC_LIB);
        return 0;
    }
    return 1;
}

int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD** ameth, const char* pemName,
                        const char* info) {
    *ameth = EVP_PKEY_asn1_new(nid, ASN1_PKEY_SIGPARAM_NULL, pemName, info);
    if (*ameth == nullptr) {
        return 0;
    }
    // The two MAC key types get their own methods and none of the elliptic-curve callbacks below.
    if (nid == NID_id_Gost28147_89_MAC || nid == NID_gost_mac_12) {
        gost_mac_register_ameth(*ameth);
        return 1;
    }
    // Every callback runs in the engine's guard: no exception reaches OpenSSL.
    EVP_PKEY_asn1_set_public(*ameth, gost_guarded<gost_pub_decode>, gost_guarded<pubEncode>,
                             gost_guarded<pubCmp>, gost_guarded<pubPrint>, gost_guarded<keySize>,
                             gost_guarded<keyBits>);
    EVP_PKEY_asn1_set_private(*ameth, gost_guarded<privDecode>, gost_guarded<privEncode>,
                              gost_guarded<privPrint>);
    // Only GOST R 34.10-2001 has separate parameter encoding, decoding and printing. The 2012
    // types get only the missing, copy and compare callbacks.
    const bool is2001 = nid == NID_id_GostR3410_2001;
    EVP_PKEY_asn1_set_param(*ameth, is2001 ? gost_guarded<paramDecode2001> : nullptr,
                            is2001 ? gost_guarded<paramEncode2001> : nullptr,
                            gost_guarded<paramMissing>, gost_guarded<paramCopy>,
                            gost_guarded<paramCmp>, is2001 ? gost_guarded<paramPrint> : nullptr);
    EVP_PKEY_asn1_set_free(*ameth, gost_guarded<keyFree>);
    EVP_PKEY_asn1_set_ctrl(*ameth, gost_guarded<keyCtrl, -2>);
    EVP_PKEY_asn1_set_security_bits(*ameth, gost_guarded<keyBits>);
    return 1;
}
