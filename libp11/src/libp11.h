// The plug-ins' token access library: one PKCS#11 module (with the maker's extended function list)
// as slots, tokens, sessions, keys, certificates and binary files. Plain functions returning 0 on
// success and -1 (or a reason) on failure, with the reason on the "PKCS11 library" error library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tv_pkcs11_vendor.h"

struct PKCS11_key_st;
struct PKCS11_cert_st;
struct PKCS11_data_object_st;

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
