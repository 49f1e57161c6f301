// The plug-ins' token access library: one PKCS#11 module (with the maker's extended function list)
// as slots, tokens, sessions, keys, certificates and binary files. Plain functions returning 0 on
// success and -1 (or a reason) on failure, with the reason on the "PKCS11 library" error library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tv_pkcs11_vendor.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

struct PKCS11_ctx_st {
    char* manufacturer;
    char* description;
    void* _private;
};
typedef PKCS11_ctx_st PKCS11_CTX;

struct PKCS11_token_st {
    char* label;
    char* manufacturer;
    char* model;
    char* serialNumber;
    unsigned char tokenInitialized;
    unsigned char loginRequired;
    unsigned char protectedAuthenticationPath;
    unsigned char userPinInitialized;
    unsigned char writeProtected;
    unsigned char rng;
    unsigned char userPinCountLow;
    unsigned char userPinFinalTry;
    unsigned char userPinLocked;
    unsigned char userPinToBeChanged;
    unsigned char soPinCountLow;
    unsigned char soPinFinalTry;
    unsigned char soPinLocked;
    unsigned char soPinToBeChanged;
    // CK_TOKEN_INFO's ulMinPinLen and ulMaxPinLen: the PIN lengths the token takes.
    unsigned long minPinLength;
    unsigned long maxPinLength;
    void* _private;
};
typedef PKCS11_token_st PKCS11_TOKEN;

struct PKCS11_slot_st {
    char* manufacturer;
    char* description;
    unsigned char removable;
    PKCS11_token_st* token;
    void* _private;
};
typedef PKCS11_slot_st PKCS11_SLOT;

struct PKCS11_token_info_ex_st {
    uint32_t type;
    uint32_t flags;
    uint32_t userRetriesLeft;
    uint32_t hardwareMajor;
    uint32_t revision;
    uint32_t freeMemory;
    uint8_t userPinLocked;
    // CKF_USER_PIN_COUNT_LOW or CKF_USER_PIN_FINAL_TRY: a wrong user PIN was given since the
    // last right one.
    uint8_t userPinCountLow;
    // CK_TOKEN_INFO.serialNumber without trailing blanks: which token the slot holds now.
    char serialNumber[17];
};

struct PKCS11_hw_feature_info {
    uint32_t smMode;
    uint32_t attribute80003003;
    uint32_t interfaces;
    uint32_t bio;
    uint8_t sm;
    uint8_t externalAuth;
    uint8_t customPin;
    uint8_t attribute80003008;
    uint8_t attribute80003009;
    uint8_t tlsProfile;
    uint8_t fkn;
    char vendorModelName[128];
};

// What the plug-in core hands the GOST engine with "SET_SESSION"; the receiver frees it with
// OPENSSL_free.
struct PKCS11_session_ref {
    CK_FUNCTION_LIST* functionList;
    CK_SESSION_HANDLE session;
};

// Context and module.
PKCS11_CTX* PKCS11_CTX_new();
int PKCS11_CTX_load(PKCS11_CTX* ctx, const char* path);
int PKCS11_CTX_unload(PKCS11_CTX* ctx);
void PKCS11_CTX_free(PKCS11_CTX* ctx);

// Slots and tokens.
int PKCS11_enum_slots(PKCS11_CTX* ctx, PKCS11_SLOT** slots, unsigned int* count);
int PKCS11_wait_for_slot_event(PKCS11_CTX* ctx, PKCS11_SLOT** slots, unsigned int* count);
int PKCS11_swap_slots(PKCS11_SLOT* a, PKCS11_SLOT* b);
CK_SLOT_ID PKCS11_get_slotid_from_slot(PKCS11_SLOT* slot);
void PKCS11_release_slot(PKCS11_CTX* ctx, PKCS11_SLOT* slot);
void PKCS11_release_all_slots(PKCS11_CTX* ctx, PKCS11_SLOT* slots, unsigned int count);
int PKCS11_check_token(PKCS11_CTX* ctx, PKCS11_SLOT* slot);

// Sessions, login and PINs.
int PKCS11_open_session(PKCS11_SLOT* slot);
int pkcs11_close_session(PKCS11_SLOT* slot);
int PKCS11_get_session_info(PKCS11_SLOT* slot);
int PKCS11_login(PKCS11_SLOT* slot, int so, const char* pin);
// 1 while the slot's login is one that PKCS11_login took from CKR_USER_ALREADY_LOGGED_IN (a module
// whose login state every application shares answers so while another is logged in): the session
// is logged in, but the token never checked the PIN given. 0 otherwise.
int PKCS11_login_unchecked(PKCS11_SLOT* slot);
int PKCS11_logout(PKCS11_SLOT* slot);
int PKCS11_change_pin(PKCS11_SLOT* slot, const char* oldPin, const char* newPin);
int PKCS11_init_pin(PKCS11_TOKEN* token, const char* pin);
int PKCS11_unblock_user_pin(PKCS11_SLOT* slot);
int PKCS11_format_token(PKCS11_SLOT* slot, const char* adminPin, size_t adminPinLength,
                        const char* userPin, size_t userPinLength, const char* label,
                        size_t labelLength);
int PKCS11_get_journal(PKCS11_SLOT* slot, unsigned char* buffer, size_t* length);
int PKCS11_get_token_info_ex(PKCS11_SLOT* slot, PKCS11_token_info_ex_st* info);
int PKCS11_generate_random(PKCS11_SLOT* slot, unsigned char* buffer, unsigned int length);
PKCS11_session_ref* PKCS11_get_session_ref(PKCS11_SLOT* slot);

// Hardware features and attributes of cached objects.
int PKCS11_get_hw_feature_info(PKCS11_SLOT* slot, PKCS11_hw_feature_info* info);

// Keys. A cache entry; the token's cache owns it and its evp_key.
struct PKCS11_key_st {
    char* label;
    char* subject;
    unsigned char* id;
    size_t id_len;
    unsigned char isPrivate;
    EVP_PKEY* evp_key;
    void* _private;
};
typedef PKCS11_key_st PKCS11_KEY;

// YYYYMMDD in ASCII digits; "00000000" means no date.
struct PKCS11_date_st {
    char value[8];
};

#define PKCS11_KEYGEN_FLAG_JOURNAL 0x1u
#define PKCS11_KEYGEN_FLAG_EXCHANGE 0x2u

struct PKCS11_keygen_params_st {
    CK_KEY_TYPE type;  // CKK_GOSTR3410 or CKK_TV_GOSTR3410_512 (GOST only)
    const unsigned char* gostR3410Params;
    size_t gostR3410ParamsLen;
    const unsigned char* gostR3411Params;  // NULL: none
    size_t gostR3411ParamsLen;
    const unsigned char* id;  // NULL or 0 length: none
    size_t idLen;
    const char* label;
    const char* subject;
    unsigned int flags;
    PKCS11_date_st startDate;
    PKCS11_date_st endDate;
};

int PKCS11_enum_keys(PKCS11_TOKEN* token, PKCS11_KEY** keys, unsigned int* count);
PKCS11_KEY* PKCS11_find_key_by_id(PKCS11_TOKEN* token, const unsigned char* id, size_t idLen);
int PKCS11_delete_key(PKCS11_KEY* key);
int PKCS11_generate_gost_key(PKCS11_TOKEN* token, const PKCS11_keygen_params_st* params);
int PKCS11_generate_rsa_key(PKCS11_TOKEN* token, unsigned int bits,
                            const PKCS11_keygen_params_st* params);
int PKCS11_get_public_key_value(PKCS11_KEY* key, unsigned char* buffer, size_t length);
int PKCS11_get_key_size(const PKCS11_KEY* key);
EVP_PKEY* PKCS11_get_private_key(PKCS11_KEY* key);
EVP_PKEY* PKCS11_get_public_key(PKCS11_KEY* key);
bool PKCS11_is_date_set(const PKCS11_date_st* date);
int PKCS11_set_key_attr_value(PKCS11_KEY* key, CK_ATTRIBUTE_TYPE type, const void* value,
                              size_t length);
// One attribute of the key's object through its token's session. The length is in/out as in
// PKCS#11: a NULL value asks for the size; after a failure it holds what the module reported.
int PKCS11_get_key_attr_value(PKCS11_KEY* key, CK_ATTRIBUTE_TYPE type, void* value, size_t* length);

// Certificates. A cache entry; the token's cache owns it.
struct PKCS11_cert_st {
    char* label;
    unsigned char* id;
    size_t id_len;
    X509* x509;
    int16_t category;     // -1 when the token does not say
    unsigned char* hash;  // SHA-1 of the DER encoding
    size_t hash_len;
    void* _private;
};
typedef PKCS11_cert_st PKCS11_CERT;

int PKCS11_enum_certs(PKCS11_TOKEN* token, PKCS11_CERT** certs, unsigned int* count);
PKCS11_CERT* PKCS11_find_certificate_by_hash(PKCS11_TOKEN* token, const unsigned char* digest,
                                             size_t length);
PKCS11_CERT* PKCS11_find_certificate_by_id_and_subject(PKCS11_TOKEN* token, const unsigned char* id,
                                                       size_t idLen, const char* subject,
                                                       size_t subjectLen);
int PKCS11_store_certificate(PKCS11_TOKEN* token, X509* x509, const char* label,
                             const unsigned char* id, size_t idLen, int category,
                             PKCS11_CERT** out);
int PKCS11_delete_certificate(PKCS11_CERT* cert);
int PKCS11_set_cert_attr_value(PKCS11_CERT* cert, CK_ATTRIBUTE_TYPE type, const void* value,
                               size_t length);

// Binary files: data objects with CKA_APPLICATION "Tavinel Plugin". These return 0 or a reason.
struct PKCS11_data_object_st {
    char* name;
    uint32_t name_len;
    unsigned char* value;
    uint32_t value_len;
    unsigned char isPrivate;
};
typedef PKCS11_data_object_st PKCS11_DATA_OBJECT;

#define PKCS11_BINARY_FILE_MAX_SIZE 32768u
#define PKCS11_BINARY_FILE_MAX_COUNT 250

int PKCS11_enum_data_objects(PKCS11_TOKEN* token, PKCS11_DATA_OBJECT** objects,
                             unsigned int* count);
int PKCS11_create_data_object(PKCS11_TOKEN* token, const PKCS11_DATA_OBJECT* object);
int PKCS11_read_data_object(PKCS11_TOKEN* token, PKCS11_DATA_OBJECT* object);
int PKCS11_delete_data_object(PKCS11_TOKEN* token, const char* name, size_t nameLen);

// Token-side operations.
struct PKCS11_mechanisms_st {
    uint32_t cipherSupported;
    uint32_t cipherHardware;
    uint32_t hashSupported;
    uint32_t hashHardware;
    uint32_t signSupported;
    uint32_t signHardware;
    uint32_t keyExchangeSupported;
    uint32_t keyExchangeHardware;
};

struct PKCS11_mechanism_info_st {
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
};

int PKCS11_VKO_compute_key(const unsigned char* peerPublic, size_t peerPublicLen,
                           const unsigned char* ukm, size_t ukmLen, unsigned char* out,
                           size_t* outLen, PKCS11_KEY* key, int keyKind);
int PKCS11_digest_init(PKCS11_TOKEN* token, int hashType, int withParams);
int PKCS11_digest_update(PKCS11_TOKEN* token, const unsigned char* data, size_t length);
int PKCS11_digest_final(PKCS11_TOKEN* token, unsigned char* out, size_t* length);
int PKCS11_gost_sign(const unsigned char* hash, size_t hashLen, unsigned char* signature,
                     size_t* signatureLen, PKCS11_KEY* key, int hashType);
int PKCS11_rsa_sign(int digestNid, const unsigned char* digest, size_t digestLen,
                    unsigned char* signature, unsigned int* signatureLen, PKCS11_KEY* key);
int PKCS11_private_encrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                           int padding);
int PKCS11_rsa_decrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                       int padding);
int PKCS11_find_secret_key_by_label(PKCS11_TOKEN* token, const char* label, size_t labelLen,
                                    CK_OBJECT_HANDLE* handles, CK_ULONG* found, CK_ULONG maxCount);
int PKCS11_generate_gost_symmetric_key(PKCS11_TOKEN* token, const char* label, size_t idLen,
                                       CK_OBJECT_HANDLE* key);
int PKCS11_symmetric_encrypt(PKCS11_TOKEN* token, CK_OBJECT_HANDLE key, const unsigned char* in,
                             size_t inLen, unsigned char* out, size_t* outLen,
                             const unsigned char* iv, size_t ivLen);
int PKCS11_symmetric_decrypt(PKCS11_TOKEN* token, CK_OBJECT_HANDLE key, const unsigned char* in,
                             size_t inLen, unsigned char* out, size_t* outLen,
                             const unsigned char* iv, size_t ivLen);
int PKCS11_get_mechanism_info(PKCS11_SLOT* slot, CK_MECHANISM_TYPE mechanism,
                              PKCS11_mechanism_info_st* info);
int PKCS11_get_mechanisms(PKCS11_SLOT* slot, PKCS11_mechanisms_st* mechanisms);
