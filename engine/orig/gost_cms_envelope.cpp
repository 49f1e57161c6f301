// CMS envelope control of the GOST ASN.1 methods.
#include "orig/gost_cms_envelope.h"

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <vector>

#include "gost-common/gost_asn1.h"
#include "orig/gost_key_params.h"
#include "orig/gost_pkey_data.h"
#include "tv/c_boundary_guard.h"
#include "tv/openssl_handles.h"
#include "util/errors.h"

namespace {

// GOST-library codes of this control; only 104 and 121 have texts.
enum EnvelopeCode : int {
    // Each failure point of the envelope steps raises its own code, so the error queue shows which
    // check stopped the operation.
    kWrongWrapAlgorithm = 132,
    kOriginatorNotDecoded = 133,
    kOriginatorNotPeer = 134,
    kUnknownKeyEncryption = 135,
    kNoKeyWrapContext = 136,
    kNoContextData = 137,
    kRecipientAlgorithmsUnreadable = 138,
    kNoOriginatorKey = 139,
};

// The derived key-encryption key; wiped whatever the outcome.
struct SharedKey {
    // The destructor cleanses the derived bytes on every return path of decryptKeyAgreement,
    // including the early returns after the derive.
    ~SharedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::vector<unsigned char> bytes;
};

// Maps a recipient's key-encryption OID to the transport cipher kept in the context data. The four
// GOST 34.10 key OIDs give 28147-89, NID_magma_kexp15 gives NID_magma_ctr, NID_kuznyechik_kexp15
// gives NID_kuznyechik_ctr, and any other OID gives NID_undef, which callers report as an unknown
// key encryption.
int transportCipher(int keyEncryptionNid) {
    switch (keyEncryptionNid) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2001DH:
        case NID_id_GostR3410_2012_256:
        case NID_id_GostR3410_2012_512:
            return NID_id_Gost28147_89;
        case NID_magma_kexp15:
            return NID_magma_ctr;
        case NID_kuznyechik_kexp15:
            return NID_kuznyechik_ctr;
        default:
            return NID_undef;
    }
}

// Nothing is unwrapped here. The ktri algorithm is only turned into a cipher NID and stored in the
// recipient context's GOST data. gostBaseDecrypt reads that field to choose between KImp15 and RFC
// 4357 parsing.
int decryptKeyTransport(CMS_RecipientInfo* ri) {
    X509_ALGOR* alg = nullptr;
    if (CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg) != 1 || alg == nullptr) {
        TVENG_GOST_ERR(kRecipientAlgorithmsUnreadable);
        return 0;
    }
    EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    tveng::GostPkeyData* data = pctx != nullptr ? tveng::gostPkeyData(pctx) : nullptr;
    if (data == nullptr) {
        TVENG_GOST_ERR(kNoContextData);
        return 0;
    }
    const int cipher = transportCipher(OBJ_obj2nid(alg->algorithm));
    if (cipher == NID_undef) {
        TVENG_GOST_ERR(kUnknownKeyEncryption);
        return 0;
    }
    data->cipherNid = cipher;
    return 1;
}

// The originator's public key of a key-agreement recipient, decoded as a key of ours.
EVP_PKEY* originatorKey(CMS_RecipientInfo* ri) {
    X509_ALGOR* pubAlg = nullptr;
    ASN1_BIT_STRING* pubKey = nullptr;
    if (CMS_RecipientInfo_kari_get0_orig_id(ri, &pubAlg, &pubKey, nullptr, nullptr, nullptr) != 1 ||
        pubAlg == nullptr || pubKey == nullptr) {
        TVENG_GOST_ERR(kNoOriginatorKey);
        return nullptr;
    }
    // SubjectPublicKeyInfo from the originator's algorithm and key, read by our ASN.1 method.
    const int algLength = i2d_X509_ALGOR(pubAlg, nullptr);
    const int keyLength = i2d_ASN1_BIT_STRING(pubKey, nullptr);
    if (algLength <= 0 || keyLength <= 0) {
        TVENG_GOST_ERR(tveng::gost_public_key_undefined);
        return nullptr;
    }
    const int content = algLength + keyLength;
    std::vector<unsigned char> der(
        static_cast<size_t>(ASN1_object_size(1, content, V_ASN1_SEQUENCE)));
    unsigned char* cursor = der.data();
    ASN1_put_object(&cursor, 1, content, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    // Each part must write exactly the length measured above, or the header written before it
    // would not match the content.
    if (i2d_X509_ALGOR(pubAlg, &cursor) != algLength ||
        i2d_ASN1_BIT_STRING(pubKey, &cursor) != keyLength) {
        TVENG_GOST_ERR(tveng::gost_public_key_undefined);
        return nullptr;
    }
    const unsigned char* in = der.data();
    // d2i_PUBKEY decodes through the ASN.1 method registered for the algorithm OID. The caller
    // owns the returned key.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size()));
    if (key == nullptr) {
        TVENG_GOST_ERR(kOriginatorNotDecoded);
    }
    return key;
}

// Checks the wrap algorithm and the UKM, hands the UKM to the recipient's context, and derives a
// shared key against the originator's public key. It then keys the CMS key-wrap cipher context
// with that key for decryption.
int decryptKeyAgreement(CMS_RecipientInfo* ri) {
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* ukm = nullptr;
    if (CMS_RecipientInfo_kari_get0_alg(ri, &alg, &ukm) != 1 || alg == nullptr) {
        TVENG_GOST_ERR(kWrongWrapAlgorithm);
        return 0;
    }
    // The key-encryption algorithm's parameter is the wrap algorithm, a SEQUENCE.
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    if (ptype != V_ASN1_SEQUENCE || pval == nullptr) {
        TVENG_GOST_ERR(kWrongWrapAlgorithm);
        return 0;
    }
    // The parameter's content bytes are parsed again as an X509_ALGOR. Only the two KExp15 OIDs
    // are accepted, and their cipher is looked up by short name. An unparsable or different
    // algorithm gives kWrongWrapAlgorithm.
    const auto* seq = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* cursor = ASN1_STRING_get0_data(seq);
    openssl::X509AlgorPtr wrap(d2i_X509_ALGOR(nullptr, &cursor, ASN1_STRING_length(seq)));
    const int wrapNid = wrap ? OBJ_obj2nid(wrap->algorithm) : NID_undef;
    const EVP_CIPHER* cipher = wrapNid == NID_magma_kexp15 || wrapNid == NID_kuznyechik_kexp15
                                   ? EVP_get_cipherbyname(OBJ_nid2sn(wrapNid))
                                   : nullptr;
    if (cipher == nullptr) {
        TVENG_GOST_ERR(kWrongWrapAlgorithm);
        return 0;
    }
    // The IV is read from the UKM at offset 24: the UKM must reach past it.
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    // A negative IV length is rejected before the sum. For example, an IV length of 8 requires a
    // UKM of at least 32 bytes.
    if (ukm == nullptr || ivLength < 0 || ASN1_STRING_length(ukm) < 24 + ivLength) {
        TVENG_ERR(tveng::wrong_ukm_len);
        return 0;
    }
    EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    if (pctx == nullptr || tveng::gostPkeyData(pctx) == nullptr) {
        TVENG_GOST_ERR(kNoContextData);
        return 0;
    }
    // The whole UKM, not just the IV part, is set on the context before the peer is set and the
    // key is derived.
    if (EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_SET_IV, ASN1_STRING_length(ukm),
                          const_cast<unsigned char*>(ASN1_STRING_get0_data(ukm))) <= 0) {
        return 0;
    }
    openssl::EvpPkeyPtr peer(originatorKey(ri));
    if (!peer) {
        return 0;
    }
    if (EVP_PKEY_derive_set_peer(pctx, peer.get()) <= 0) {
        TVENG_GOST_ERR(kOriginatorNotPeer);
        return 0;
    }
    SharedKey shared;
    size_t length = 0;
    // The derive runs twice: the first call asks for the length, the second fills a buffer of that
    // size. A zero length counts as failure, so the key buffer is never empty.
    if (EVP_PKEY_derive(pctx, nullptr, &length) <= 0 || length == 0) {
        TVENG_GOST_ERR(tveng::gost_error_computing_shared_key);
        return 0;
    }
    shared.bytes.resize(length);
    if (EVP_PKEY_derive(pctx, shared.bytes.data(), &length) <= 0) {
        TVENG_GOST_ERR(tveng::gost_error_computing_shared_key);
        return 0;
    }
    EVP_CIPHER_CTX* kek = CMS_RecipientInfo_kari_get0_ctx(ri);
    if (kek == nullptr) {
        TVENG_GOST_ERR(kNoKeyWrapContext);
        return 0;
    }
    // The wrap flag is set before EVP_CipherInit_ex, since OpenSSL checks it at init for wrap-mode
    // ciphers. The init keys the context for decryption (last argument 0) with the shared key, and
    // takes the IV at UKM offset 24.
    EVP_CIPHER_CTX_set_flags(kek, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(kek, cipher, nullptr, shared.bytes.data(),
                          ASN1_STRING_get0_data(ukm) + 24, 0) != 1) {
        TVENG_GOST_ERR(kNoKeyWrapContext);
        return 0;
    }
    return 1;
}

// Builds KExp15 recipient parameters: a GOST_KEY_PARAMS whose key_params is the TC26 agreement
// OID, 256-bit for a 2012-256 key and 512-bit for any other key, packed as a string. It returns
// NULL if allocation or packing fails.
ASN1_STRING* agreementParameters(EVP_PKEY* pkey) {
    GostKeyParamsPtr params(GOST_KEY_PARAMS_new());
    if (!params) {
        return nullptr;
    }
    // The object's default key_params is freed before it is replaced, so it does not leak.
    ASN1_OBJECT_free(params->key_params);
    params->key_params = OBJ_nid2obj(EVP_PKEY_get_base_id(pkey) == NID_id_GostR3410_2012_256
                                         ? NID_id_tc26_agreement_gost_3410_2012_256
                                         : NID_id_tc26_agreement_gost_3410_2012_512);
    return ASN1_item_pack(params.get(), ASN1_ITEM_rptr(GOST_KEY_PARAMS), nullptr);
}

// When encrypting, fills in the recipient's algorithm. If the context selects Magma or Kuznyechik
// CTR, it uses a KExp15 OID with agreement parameters. Otherwise, or with no context data, it uses
// the key's own base NID with gostEncodeAlgorParams.
int encryptKeyTransport(EVP_PKEY* pkey, CMS_RecipientInfo* ri) {
    X509_ALGOR* alg = nullptr;
    if (CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg) != 1 || alg == nullptr) {
        TVENG_GOST_ERR(kRecipientAlgorithmsUnreadable);
        return 0;
    }
    // Without a context of its own the recipient uses the default cipher.
    EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    const tveng::GostPkeyData* data = pctx != nullptr ? tveng::gostPkeyData(pctx) : nullptr;
    const int cipher = data != nullptr ? data->cipherNid : NID_id_Gost28147_89;
    const bool kexp15 = cipher == NID_magma_ctr || cipher == NID_kuznyechik_ctr;
    openssl::Asn1StringPtr params(kexp15 ? agreementParameters(pkey)
                                         : tveng::gostEncodeAlgorParams(pkey));
    if (!params) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // Examples: cipher NID_kuznyechik_ctr gives NID_kuznyechik_kexp15, and 28147-89 with a
    // 2012-512 key gives NID_id_GostR3410_2012_512.
    const int nid = !kexp15                   ? EVP_PKEY_get_base_id(pkey)
                    : cipher == NID_magma_ctr ? NID_magma_kexp15
                                              : NID_kuznyechik_kexp15;
    if (X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_SEQUENCE, params.get()) != 1) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // After a successful set0 the algorithm owns the string, so the handle gives it up. If set0
    // fails, the handle still frees it.
    params.release();
    return 1;
}

}  // namespace

int tv_eng_gost_cms_envelope(EVP_PKEY* pkey, long p1, void* p2) {
    // The body runs under tv::guardCBoundary, given 0 as its result and raiseEngError.
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        auto* ri = static_cast<CMS_RecipientInfo*>(p2);
        if (pkey == nullptr || ri == nullptr) {
            TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
            return 0;
        }
        const int type = CMS_RecipientInfo_type(ri);
        // Only p1 == 0 means encrypting, and any other value is handled as decrypting. Encrypting
        // accepts only key-transport recipients. Decrypting handles transport and agreement, and
        // every other recipient type raises kUnknownKeyEncryption and returns 0.
        if (p1 == 0) {
            if (type != CMS_RECIPINFO_TRANS) {
                TVENG_GOST_ERR(kUnknownKeyEncryption);
                return 0;
            }
            return encryptKeyTransport(pkey, ri);
        }
        if (type == CMS_RECIPINFO_TRANS) {
            return decryptKeyTransport(ri);
        }
        if (type == CMS_RECIPINFO_AGREE) {
            return decryptKeyAgreement(ri);
        }
        TVENG_GOST_ERR(kUnknownKeyEncryption);
        return 0;
    });
}
