// Operations that run on the token with keys that never leave it: VKO, digests, GOST and RSA
// signatures, the RSA method's private operations, and GOST 28147-89 secret keys.
#include <cstdio>
#include <cstring>

#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "libp11-int.h"
#include "p11_attr.h"
#include "tv/pkcs11_answers.h"

namespace {

// The exact byte length that PKCS11_VKO_compute_key requires of the agreed key it reads back.
constexpr CK_ULONG kGost28147KeySize = 32;

const unsigned char kOidGostR3411_94_CryptoPro[] = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                    0x02, 0x02, 0x1E, 0x01};
const unsigned char kOidGostR3411_12_256[] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                              0x07, 0x01, 0x01, 0x02, 0x02};
const unsigned char kOidGostR3411_12_512[] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                              0x07, 0x01, 0x01, 0x02, 0x03};

// The GOST hash types: the token mechanism and, when asked for, its parameter OID.
struct GostHash {
    // The caller-facing type number that gostHashOf matches; only 1, 2 and 4 appear.
    int hashType;
    CK_MECHANISM_TYPE mechanism;
    const unsigned char* oid;
    CK_ULONG oidLen;
};

// Only these three types count as GOST. PKCS11_digest_init sends their OID only on request, and
// PKCS11_gost_sign accepts no others.
const GostHash kGostHashes[] = {
    {1, CKM_GOSTR3411, kOidGostR3411_94_CryptoPro, sizeof kOidGostR3411_94_CryptoPro},
    {2, CKM_TV_GOSTR3411_12_256, kOidGostR3411_12_256, sizeof kOidGostR3411_12_256},
    {4, CKM_TV_GOSTR3411_12_512, kOidGostR3411_12_512, sizeof kOidGostR3411_12_512},
};

// The digest's size, fixed by its hash type.
size_t digestSizeOf(int hashType) {
    // Types 1, 2 and 32 fall to the default of 32 bytes; type 4 shares 64 bytes with type 64.
    switch (hashType) {
        case 8:
            return 16;
        case 16:
            return 20;
        case 48:
            return 48;
        case 4:
        case 64:
            return 64;
        default:
            return 32;
    }
}

const GostHash* gostHashOf(int hashType) {
    for (const GostHash& hash : kGostHashes) {
        if (hash.hashType == hashType) {
            return &hash;
        }
    }
    return nullptr;
}

// The eight hash types PKCS11_digest_init accepts: the three in kGostHashes and the five it maps
// to MD5, SHA-1, SHA-256, SHA-384 and SHA-512.
bool validHashType(int hashType) {
    switch (hashType) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 32:
        case 48:
        case 64:
            return true;
        default:
            return false;
    }
}

// PKCS11_VKO_compute_key checks this and then also refuses kind 8, so only kinds 1, 2 and 4 reach
// the token.
bool validKeyKind(int kind) {
    return kind == 1 || kind == 2 || kind == 4 || kind == 8;
}

PKCS11_CTX* ctxOf(PKCS11_TOKEN* token) {
    return TOKEN2CTX(token);
}

// A PKCS#1 v1.5 signature by the token key an RSA method's key refers to, into `size` bytes, the
// modulus's length, which the signature must have.
CK_RV refSign(const p11_key_ref* ref, const unsigned char* data, CK_ULONG dataLen,
              unsigned char* out, CK_ULONG size) {
    // Signs through the key reference's own session and function list, not through CRYPTOKI_call.
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_FUNCTION_LIST* f = ref->session->functionList;
    CK_RV rv = f->C_SignInit(ref->session->session, &mechanism, ref->object);
    // length starts as the room in out and comes back as the number of bytes written.
    CK_ULONG length = size;
    if (rv == CKR_OK) {
        rv = f->C_Sign(ref->session->session, const_cast<unsigned char*>(data), dataLen, out,
                       &length);
    }
    if (rv == CKR_OK) {
        // size serves both as the room and as the length the signature must have.
        rv = tv::p11::checkAnsweredSize(length, size, size);
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
    }
    return rv;
}

// Callers return this -1 as their own result for any padding other than PKCS#1 v1.5.
int paddingRefused() {
    std::fputs("pkcs11 engine: only RSA_PKCS1_PADDING allowed so far\n", stderr);
    return -1;
}

}  // namespace

int PKCS11_VKO_compute_key(const unsigned char* peerPublic, size_t peerPublicLen,
                           const unsigned char* ukm, size_t ukmLen, unsigned char* out,
                           size_t* outLen, PKCS11_KEY* key, int keyKind) {
    if (!validKeyKind(keyKind) || keyKind == 8) {
        return -1;
    }
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    CK_SESSION_HANDLE session;
    // Both the token test and getting a session must succeed before any parameters are built.
    if (!pkcs11_is_maker_token(token) || !pkcs11_token_session(token, &session)) {
        return -1;
    }
    CK_GOSTR3410_DERIVE_PARAMS params2001;
    // Sized for the largest case, 128 bytes of public value and 8 of UKM, after the fixed overhead
    // that tv_gost12_derive_param_build adds.
    unsigned char block[TV_GOST12_DERIVE_PARAM_OVERHEAD + 128 + 8];
    CK_MECHANISM mechanism;
    // Kind 1 passes a CK_GOSTR3410_DERIVE_PARAMS structure with no key derivation function. Kinds
    // 2 and 4 pass the built block instead.
    if (keyKind == 1) {
        params2001.kdf = CKD_NULL;
        params2001.pPublicData = const_cast<unsigned char*>(peerPublic);
        params2001.ulPublicDataLen = peerPublicLen;
        params2001.pUKM = const_cast<unsigned char*>(ukm);
        params2001.ulUKMLen = ukmLen;
        mechanism = {CKM_GOSTR3410_DERIVE, &params2001, sizeof params2001};
    } else {
        // The block has fixed room: 64 or 128 bytes of public value and 8 bytes of UKM.
        const size_t publicRoom = keyKind == 2 ? 64 : 128;
        // Example: kind 2 needs a 64-byte peer value and kind 4 a 128-byte one, both with exactly
        // 8 bytes of UKM. Anything else is refused before the token is asked.
        if (peerPublicLen != publicRoom || ukmLen != 8) {
            P11err(0, CKR_ARGUMENTS_BAD);
            return -1;
        }
        const CK_ULONG blockLen =
            tv_gost12_derive_param_build(block, CKD_NULL, peerPublic, peerPublicLen, ukm, ukmLen);
        mechanism = {CKM_TV_GOSTR3410_12_DERIVE, block, blockLen};
    }
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // A session object (CKA_TOKEN false) that is extractable, so that its CKA_VALUE can be read
    // back below.
    CK_ATTRIBUTE derivedTemplate[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_EXTRACTABLE, &yes, sizeof yes},
    };
    PKCS11_CTX* ctx = ctxOf(token);
    CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
    CK_RV rv = CRYPTOKI_call(
        ctx, C_DeriveKey(session, &mechanism, PRIVKEY(key)->object, derivedTemplate, 4, &derived));
    // The block is wiped whether or not the derive worked; for kind 1 it was never filled.
    OPENSSL_cleanse(block, sizeof block);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    // The agreed key is a GOST 28147-89 key: exactly 32 bytes, whatever room the caller gave.
    size_t length = *outLen;
    const int read =
        pkcs11_getattr(PRIVCTX(ctx)->method, session, derived, CKA_VALUE, out, &length);
    // The derived object is destroyed before the read result is checked, so it does not outlive a
    // failed read.
    CRYPTOKI_call(ctx, C_DestroyObject(session, derived));
    if (read != 0) {
        return -1;
    }
    // The value must be exactly 32 bytes and fit the caller's room. On failure out is wiped across
    // that whole room; on success *outLen is left as it was.
    rv = tv::p11::checkAnsweredSize(length, *outLen, kGost28147KeySize);
    if (rv != CKR_OK) {
        OPENSSL_cleanse(out, *outLen);
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}

int PKCS11_digest_init(PKCS11_TOKEN* token, int hashType, int withParams) {
    if (token == nullptr || !validHashType(hashType)) {
        return -1;
    }
    CK_SESSION_HANDLE session;
    // Initialising, updating and finishing a digest each take the token's session through
    // pkcs11_need_session. The digest operation lives in that session between the calls.
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    CK_MECHANISM mechanism = {0, nullptr, 0};
    // For GOST types the parameter OID is sent only when withParams is set. Every other type is
    // refused unless withParams is set.
    if (const GostHash* gost = gostHashOf(hashType)) {
        mechanism.mechanism = gost->mechanism;
        if (withParams) {
            mechanism.pParameter = const_cast<unsigned char*>(gost->oid);
            mechanism.ulParameterLen = gost->oidLen;
        }
    } else {
        if (!withParams) {
            return -1;
        }
        // 8 gives MD5, 16 SHA-1, 32 SHA-256 and 48 SHA-384. validHashType leaves only 64, which
        // gets SHA-512.
        mechanism.mechanism = hashType == 8    ? CKM_MD5
                              : hashType == 16 ? CKM_SHA_1
                              : hashType == 32 ? CKM_SHA256
                              : hashType == 48 ? CKM_SHA384
                                               : CKM_SHA512;
    }
    const CK_RV rv = CRYPTOKI_call(ctxOf(token), C_DigestInit(session, &mechanism));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    // Stored only after the token accepts the init; PKCS11_digest_final checks the answered length
    // against it.
    PRIVTOKEN(token)->digestSize = digestSizeOf(hashType);
    return 0;
}

int PKCS11_digest_update(PKCS11_TOKEN* token, const unsigned char* data, size_t length) {
    if (token == nullptr) {
        return -1;
    }
    CK_SESSION_HANDLE session;
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    const CK_RV rv = CRYPTOKI_call(
        ctxOf(token), C_DigestUpdate(session, const_cast<unsigned char*>(data), length));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}

int PKCS11_digest_final(PKCS11_TOKEN* token, unsigned char* out, size_t* length) {
    if (token == nullptr) {
        return -1;
    }
    CK_SESSION_HANDLE session;
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    // *length is the room in out on entry and the digest length on success. It is unchanged on
    // failure.
    CK_ULONG size = *length;
    CK_RV rv = CRYPTOKI_call(ctxOf(token), C_DigestFinal(session, out, &size));
    if (rv == CKR_OK) {
        // Example: after an init with type 16, the answer is checked against the caller's room and
        // against the 20 bytes expected.
        rv = tv::p11::checkAnsweredSize(size, *length, PRIVTOKEN(token)->digestSize);
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    *length = size;
    return 0;
}

int PKCS11_gost_sign(const unsigned char* hash, size_t hashLen, unsigned char* signature,
                     size_t* signatureLen, PKCS11_KEY* key, int hashType) {
    // Only hash types 1, 2 and 4 are signed. Type 4 selects the 512-bit mechanism below; the
    // others use CKM_GOSTR3410.
    if (gostHashOf(hashType) == nullptr) {
        return -1;
    }
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    CK_SESSION_HANDLE session;
    if (!pkcs11_is_maker_token(token) || !pkcs11_token_session(token, &session)) {
        return -1;
    }
    CK_MECHANISM mechanism = {hashType == 4 ? CKM_TV_GOSTR3410_512 : CKM_GOSTR3410, nullptr, 0};
    PKCS11_CTX* ctx = ctxOf(token);
    CK_RV rv = CRYPTOKI_call(ctx, C_SignInit(session, &mechanism, PRIVKEY(key)->object));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    CK_ULONG size = *signatureLen;
    rv = CRYPTOKI_call(
        ctx, C_Sign(session, const_cast<unsigned char*>(hash), hashLen, signature, &size));
    if (rv == CKR_OK) {
        // s and r, each as long as the key: 64 bytes, or 128 with a 512-bit key.
        const CK_ULONG fixed = PRIVKEY(key)->kind == PKCS11_KIND_GOST2012_512 ? 128 : 64;
        rv = tv::p11::checkAnsweredSize(size, *signatureLen, fixed);
        // A signature that fails checkSignatureHalves is reported as a device error and returns at
        // once, skipping the P11err_rv below.
        if (rv == CKR_OK && tv::p11::checkSignatureHalves(signature, size) != CKR_OK) {
            P11err_answer(PRIVCTX(ctx)->method, CKR_DEVICE_ERROR,
                          tv::p11::zeroInSignature("C_Sign"));
            return -1;
        }
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    *signatureLen = size;
    return 0;
}

int PKCS11_rsa_sign(int digestNid, const unsigned char* digest, size_t digestLen,
                    unsigned char* signature, unsigned int* signatureLen, PKCS11_KEY* key) {
    // Returns 1 on success and 0 on any failure, not the -1 that the other functions here use.
    if (key == nullptr) {
        return 0;
    }
    // size is the modulus length in bytes. Every signature written is exactly this long.
    const int size = PKCS11_get_key_size(key);
    if (size <= 0) {
        return 0;
    }
    unsigned char* encoded = nullptr;
    const unsigned char* data = digest;
    size_t dataLen = digestLen;
    if (digestNid == NID_md5_sha1) {
        // An MD5+SHA-1 digest is signed raw, without a DigestInfo. Its 36 bytes plus 11 bytes of
        // PKCS#1 v1.5 padding overhead need a modulus of at least 47 bytes.
        if (digestLen != 36 || size < 47) {
            return 0;
        }
    } else {
        // Any other digest is wrapped in a DER DigestInfo that names the digest, with NULL
        // parameters.
        X509_SIG* sig = X509_SIG_new();
        X509_ALGOR* algorithm = nullptr;
        ASN1_OCTET_STRING* value = nullptr;
        X509_SIG_getm(sig, &algorithm, &value);
        int encodedLen = -1;
        if (sig != nullptr &&
            X509_ALGOR_set0(algorithm, OBJ_nid2obj(digestNid), V_ASN1_NULL, nullptr) &&
            ASN1_OCTET_STRING_set(value, digest, static_cast<int>(digestLen))) {
            // The first pass only measures. The encoding must leave 11 bytes for padding within
            // the modulus length.
            encodedLen = i2d_X509_SIG(sig, nullptr);
            if (encodedLen > 0 && encodedLen + 11 <= size) {
                // A buffer of modulus length always holds the encoding, which is at most size - 11
                // bytes.
                encoded = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(size)));
                unsigned char* cursor = encoded;
                // i2d_X509_SIG advances cursor, so encoded still points at the start.
                encodedLen = encoded != nullptr ? i2d_X509_SIG(sig, &cursor) : -1;
            } else {
                encodedLen = -1;
            }
        }
        X509_SIG_free(sig);
        if (encodedLen <= 0) {
            OPENSSL_free(encoded);
            return 0;
        }
        data = encoded;
        dataLen = static_cast<size_t>(encodedLen);
    }
    int result = 0;
    EVP_PKEY* pkey = PKCS11_get_private_key(key);
    const RSA* rsa = pkey != nullptr ? EVP_PKEY_get0_RSA(pkey) : nullptr;
    auto* ref = rsa != nullptr ? static_cast<p11_key_ref*>(RSA_get_ex_data(rsa, 0)) : nullptr;
    // The key reference's own size must also leave room for the data and the padding.
    if (ref != nullptr && static_cast<size_t>(pkcs11_key_ref_size(ref)) >= dataLen + 11) {
        if (refSign(ref, data, dataLen, signature, static_cast<CK_ULONG>(size)) == CKR_OK) {
            *signatureLen = static_cast<unsigned int>(size);
            result = 1;
        }
    }
    OPENSSL_free(encoded);
    return result;
}

int PKCS11_private_encrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                           int padding) {
    if (padding != RSA_PKCS1_PADDING) {
        return paddingRefused();
    }
    // The key reference that pkcs11_get_evp_key_rsa stored in ex_data slot 0.
    auto* ref = static_cast<p11_key_ref*>(RSA_get_ex_data(rsa, 0));
    if (ref == nullptr || length < 0) {
        return -1;
    }
    const int size = pkcs11_key_ref_size(ref);
    // This is the same 11-byte padding room as in PKCS11_rsa_sign. Example: a 256-byte modulus
    // takes at most 245 bytes of input.
    if (size < length + 11) {
        return -1;
    }
    if (refSign(ref, from, static_cast<CK_ULONG>(length), to, static_cast<CK_ULONG>(size)) !=
        CKR_OK) {
        return -1;
    }
    // Returns the modulus length, which is the number of bytes written to to.
    return size;
}

int PKCS11_rsa_decrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                       int padding) {
    if (padding != RSA_PKCS1_PADDING) {
        return paddingRefused();
    }
    auto* ref = static_cast<p11_key_ref*>(RSA_get_ex_data(rsa, 0));
    if (ref == nullptr || length < 0) {
        return -1;
    }
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_FUNCTION_LIST* f = ref->session->functionList;
    CK_RV rv = f->C_DecryptInit(ref->session->session, &mechanism, ref->object);
    // out starts as the room in to and comes back as the plaintext length, which is what this
    // function returns.
    CK_ULONG out = static_cast<CK_ULONG>(length);
    if (rv == CKR_OK) {
        rv = f->C_Decrypt(ref->session->session, const_cast<unsigned char*>(from),
                          static_cast<CK_ULONG>(length), to, &out);
    }
    if (rv == CKR_OK) {
        // OpenSSL's `to` holds as much as the input, a block as long as the modulus.
        rv = tv::p11::checkAnswered(out, static_cast<CK_ULONG>(length));
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return static_cast<int>(out);
}
