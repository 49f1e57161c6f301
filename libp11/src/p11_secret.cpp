// GOST 28147-89 secret keys on the token: lookup by label, generation, encryption and decryption.
#include <cstring>

#include "libp11-int.h"
#include "tv/pkcs11_answers.h"

namespace {

const unsigned char kOidGost28147_CryptoProA[] = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                  0x02, 0x02, 0x1F, 0x01};

// Serves both encryption and decryption. The IV is passed as the CKM_GOST28147 mechanism
// parameter. *outLen is the room in out on entry and the bytes written on success, and is
// unchanged on failure.
int crypt(PKCS11_TOKEN* token, CK_OBJECT_HANDLE key, const unsigned char* in, size_t inLen,
          unsigned char* out, size_t* outLen, const unsigned char* iv, size_t ivLen, bool encrypt) {
    CK_SESSION_HANDLE session;
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    PKCS11_CTX* ctx = TOKEN2CTX(token);
    CK_MECHANISM mechanism = {CKM_GOST28147, const_cast<unsigned char*>(iv),
                              static_cast<CK_ULONG>(ivLen)};
    CK_RV rv = encrypt ? CRYPTOKI_call(ctx, C_EncryptInit(session, &mechanism, key))
                       : CRYPTOKI_call(ctx, C_DecryptInit(session, &mechanism, key));
    CK_ULONG size = *outLen;
    if (rv == CKR_OK) {
        rv = encrypt
                 ? CRYPTOKI_call(
                       ctx, C_Encrypt(session, const_cast<unsigned char*>(in), inLen, out, &size))
                 : CRYPTOKI_call(
                       ctx, C_Decrypt(session, const_cast<unsigned char*>(in), inLen, out, &size));
    }
    if (rv == CKR_OK) {
        // GOST 28147-89 in CFB mode gives as many bytes as it takes.
        rv = tv::p11::checkAnsweredSize(size, *outLen, inLen);
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    *outLen = size;
    return 0;
}

}  // namespace

// Fills handles with at most maxCount GOST 28147-89 secret keys whose label equals the labelLen
// bytes given, and sets *found to how many.
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN* token, const char* label, size_t labelLen,
                                    CK_OBJECT_HANDLE* handles, CK_ULONG* found, CK_ULONG maxCount) {
    CK_SESSION_HANDLE session;
    if (!pkcs11_token_session(token, &session)) {
        return -1;
    }
    PKCS11_CTX* ctx = TOKEN2CTX(token);
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GOST28147;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(labelLen)},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
    };
    CK_RV rv = CRYPTOKI_call(ctx, C_FindObjectsInit(session, search, 3));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    rv = CRYPTOKI_call(ctx, C_FindObjects(session, handles, maxCount, found));
    if (rv == CKR_OK) {
        // A count above the room given is treated as an error.
        rv = tv::p11::checkAnswered(*found, maxCount);
    }
    // Final runs after any successful Init, even when the search failed, so the session is not
    // left in a find operation. The first error is the one reported.
    const CK_RV finalRv = CRYPTOKI_call(ctx, C_FindObjectsFinal(session));
    if (rv == CKR_OK) {
        rv = finalRv;
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}

int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN* token, const char* label, size_t idLen,
                                       CK_OBJECT_HANDLE* key) {
    CK_SESSION_HANDLE session;
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    // The id is taken from the label's first bytes, so it can be no longer than the label.
    const size_t labelLen = label != nullptr ? std::strlen(label) : 0;
    // A null label is allowed and skips this check.
    if (label != nullptr && idLen > labelLen) {
        P11err(0, CKR_ARGUMENTS_BAD);
        return -1;
    }
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GOST28147;
    CK_BBOOL yes = CK_TRUE;
    // The key is stored on the token, private, usable to encrypt and decrypt, with the parameter
    // set kOidGost28147_CryptoProA.
    CK_ATTRIBUTE keyTemplate[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_GOST28147_PARAMS, const_cast<unsigned char*>(kOidGost28147_CryptoProA),
         sizeof kOidGost28147_CryptoProA},
        {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(labelLen)},
        {CKA_ID, const_cast<char*>(label), static_cast<CK_ULONG>(idLen)},
    };
    CK_MECHANISM mechanism = {CKM_GOST28147_KEY_GEN, nullptr, 0};
    // With a null label, the last two entries, CKA_LABEL and CKA_ID, are left out by passing 7
    // instead of 9. Example: label "key01" with idLen 3 gives the id "key".
    const CK_RV rv = CRYPTOKI_call(TOKEN2CTX(token), C_GenerateKey(session, &mechanism, keyTemplate,
                                                                   label != nullptr ? 9 : 7, key));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}

int PKCS11_symmetric_encrypt(PKCS11_TOKEN* token, CK_OBJECT_HANDLE key, const unsigned char* in,
                             size_t inLen, unsigned char* out, size_t* outLen,
                             const unsigned char* iv, size_t ivLen) {
    return crypt(token, key, in, inLen, out, outLen, iv, ivLen, true);
}

int PKCS11_symmetric_decrypt(PKCS11_TOKEN* token, CK_OBJECT_HANDLE key, const unsigned char* in,
                             size_t inLen, unsigned char* out, size_t* outLen,
                             const unsigned char* iv, size_t ivLen) {
    return crypt(token, key, in, inLen, out, outLen, iv, ivLen, false);
}
