// The crypter: the engine object that one EVP_CIPHER_CTX of an engine cipher keeps in its cipher
// data. It keeps the key (wiped at free) and, from the first data on, a tv_crypt cipher built from
// it; every init drops that cipher, so a new IV alone starts a new message. Kinds: GOST 28147-89,
// Magma/Kuznyechik (with TLSTREE record keys) and CTR-ACPKM-OMAC. Used by crypto/ciphers.cpp.
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <tv_crypt.h>

#include <cstddef>
#include <cstdint>

namespace tveng {

struct CrypterObj;
// Slots in order; each takes the crypter first.
struct CrypterOps {
    void (*free)(CrypterObj*);                                            // 0
    CrypterObj (*clone)(const CrypterObj*, EVP_CIPHER_CTX* to);           // 1
    int (*init)(CrypterObj*, const uint8_t* key, const uint8_t* iv);      // 2
    int (*update)(CrypterObj*, uint8_t* out, const uint8_t* in, size_t);  // 3
    int (*ctrl)(CrypterObj*, int type, int arg, void* ptr);               // 4
    int (*toAsn1)(CrypterObj*, ASN1_TYPE*);                               // 5
    int (*fromAsn1)(CrypterObj*, ASN1_TYPE*);                             // 6
    int (*algorithm)(const CrypterObj*);                                  // 7
    int (*modeParams)(const CrypterObj*, tv_crypt_mode_params*);          // 8
    int (*setCipher)(CrypterObj*, tv_crypt_cipher*, int encrypting);      // 9
    int (*setKey)(CrypterObj*, const uint8_t* key);                       // 10
};

struct CrypterObj {
    const CrypterOps* ops;
    void* inst;
};

// Head of every crypter instance; the kinds append their fields behind it.
struct CrypterInst {
    EVP_CIPHER_CTX* ctx;
    uint8_t* key;             // secure heap, keyLength bytes; kept to rebuild the cipher
    size_t keyLength;         // the context's key length
    tv_crypt_cipher* cipher;  // once prepared
    int encrypting;
    int prepared;
};

inline CrypterInst* crypterHead(const CrypterObj* c) {
    return static_cast<CrypterInst*>(c->inst);
}
inline bool crypterPresent(const CrypterObj* c) {
    return c != nullptr && c->ops != nullptr && c->inst != nullptr;
}

// The common table (slots 0, 2, 3, 9, 10) and its filler for the kinds.
void fillCrypterBase(CrypterOps& ops);
// The crypter null object: common table, no instance.
CrypterObj crypterNull();

// Allocates a zeroed instance of `size` bytes (at least the head) bound to the context.
void* crypterInstNew(EVP_CIPHER_CTX* ctx, size_t size);
// A crypter of the kind `ops` with a fresh instance of `size` bytes, or the null object.
CrypterObj crypterMake(EVP_CIPHER_CTX* ctx, const CrypterOps* ops, size_t size);
// Slot 1's common part: a crypter of the same kind for `to` with the head's key or prepared
// cipher; the kind copies its own fields after. The null object on failure.
CrypterObj crypterCloneBase(const CrypterObj* from, EVP_CIPHER_CTX* to, size_t size);
// Wipes and frees a tv_crypt cipher (NULL allowed).
void crypterFreeCipher(tv_crypt_cipher* cipher);
// Common free of the head's key or cipher and of the instance block of `size` bytes.
void crypterFreeHead(CrypterObj* c, size_t size);
// Clone of the head's key or prepared cipher into a fresh instance of the same kind.
int crypterCloneHead(const CrypterInst* from, CrypterObj* to);
// Prepares the tv_crypt cipher from the key, slot 7 and slot 8 (first data).
int crypterPrepare(CrypterObj* c);
// Every init: drops a prepared cipher, so the next data rebuilds it from the kept key with the
// context's IV and direction as they are then.
void crypterRestart(CrypterObj* c);
// Slot 8's common part: cleared parameters with the context's mode and current IV.
void crypterContextParams(const CrypterObj* c, bool gost89, tv_crypt_mode_params* params);

// Stores DER (taken over, freed on failure) as the SEQUENCE value of an ASN.1 type.
int crypterPutSequence(ASN1_TYPE* type, unsigned char* der, int length);
// The DER bytes of a SEQUENCE-valued ASN.1 type, or NULL.
const ASN1_STRING* crypterSequenceOf(const ASN1_TYPE* type);
// Magma/Kuznyechik parameters (GOST2015_CIPHER_PARAMS) carrying the UKM: 1, or -1.
int crypterPutUkm(ASN1_TYPE* type, const uint8_t* ukm, int length);
// Reads those parameters before the first data: the UKM must be `ukmLength` bytes; its first IV
// length bytes become the current IV and, with `original`, the initial IV too. 1; 0 for bad
// parameters; -1 for no SEQUENCE or a crypter already prepared.
int crypterGetUkm(const CrypterObj* c, const ASN1_TYPE* type, int ukmLength, bool original);

// The crypter for the cipher NID of the context, or the null object (error raised).
CrypterObj tv_eng_crypter_new(EVP_CIPHER_CTX* ctx, int nid);
CrypterObj tv_eng_gost89_crypter_new(EVP_CIPHER_CTX* ctx, int nid);
CrypterObj tv_eng_gost3412_crypter_new(EVP_CIPHER_CTX* ctx, int nid);
CrypterObj tv_eng_gost3412_omac_crypter_new(EVP_CIPHER_CTX* ctx, int nid);

// Slot 10 default: drops a prepared cipher and keeps a copy of the key.
int tv_eng_crypter_set1_key(CrypterObj* c, const uint8_t* key);
// Slot 9 default: keeps the prepared cipher beside the key copy.
int tv_eng_crypter_set0_cipher(CrypterObj* c, tv_crypt_cipher* cipher, int encrypting);
// Slot 3 default.
int tv_eng_crypter_cipher_update(CrypterObj* c, uint8_t* out, const uint8_t* in, size_t length);

}  // namespace tveng
