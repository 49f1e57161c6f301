/*
 * Vendor additions of the Tavinel token module ("Morvik Co.") over standard PKCS#11 v2.40.
 * One definition for the token library, the engines, the host and the software token.
 * Native layout: every word below is a CK_ULONG and every pointer is a native pointer,
 * except the byte-string parameter of CKM_TV_GOSTR3410_12_DERIVE (fixed 32-bit fields).
 */
#ifndef TV_PKCS11_VENDOR_H
#define TV_PKCS11_VENDOR_H

#include <p11-kit/pkcs11.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Manufacturer, models, module export names
 * ------------------------------------------------------------------------------------------- */
#define TV_MANUFACTURER_ID "Morvik Co."
#define TV_MODEL_ONYX "Tavinel ONYX"
#define TV_MODEL_ONYX_SC "Tavinel ONYX SC"
#define TV_MODEL_LUMEN "Tavinel Lumen"
#define TV_EXPORT_GET_FUNCTION_LIST_EXTENDED "C_EX_GetFunctionListExtended"

/* Data objects of binary files carry this CKA_APPLICATION (14 bytes, no NUL). */
#define TV_BINARY_FILE_APPLICATION "Tavinel Plugin"

/* ---------------------------------------------------------------------------------------------
 * Standard GOST values that older pkcs11.h copies lack
 * ------------------------------------------------------------------------------------------- */
#ifndef CKK_GOSTR3410
#define CKK_GOSTR3410 (0x30UL)
#endif
#ifndef CKK_GOSTR3411
#define CKK_GOSTR3411 (0x31UL)
#endif
#ifndef CKK_GOST28147
#define CKK_GOST28147 (0x32UL)
#endif
#ifndef CKA_GOSTR3410_PARAMS
#define CKA_GOSTR3410_PARAMS (0x250UL)
#endif
#ifndef CKA_GOSTR3411_PARAMS
#define CKA_GOSTR3411_PARAMS (0x251UL)
#endif
#ifndef CKA_GOST28147_PARAMS
#define CKA_GOST28147_PARAMS (0x252UL)
#endif
#ifndef CKM_GOSTR3410_KEY_PAIR_GEN
#define CKM_GOSTR3410_KEY_PAIR_GEN (0x1200UL)
#define CKM_GOSTR3410 (0x1201UL)
#define CKM_GOSTR3410_WITH_GOSTR3411 (0x1202UL)
#define CKM_GOSTR3410_KEY_WRAP (0x1203UL)
#define CKM_GOSTR3410_DERIVE (0x1204UL)
#define CKM_GOSTR3411 (0x1210UL)
#define CKM_GOSTR3411_HMAC (0x1211UL)
#define CKM_GOST28147_KEY_GEN (0x1220UL)
#define CKM_GOST28147_ECB (0x1221UL)
#define CKM_GOST28147 (0x1222UL)
#define CKM_GOST28147_MAC (0x1223UL)
#define CKM_GOST28147_KEY_WRAP (0x1224UL)
#endif

/* Parameter of CKM_GOSTR3410_DERIVE (GOST R 34.10-2001 keys). kdf: CKD_NULL or CKD_TV_VKO. */
#ifndef TV_HAVE_CK_GOSTR3410_DERIVE_PARAMS
#define TV_HAVE_CK_GOSTR3410_DERIVE_PARAMS 1
typedef struct CK_GOSTR3410_DERIVE_PARAMS {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData; /* peer public value: X then Y, each little-endian */
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;
typedef CK_GOSTR3410_DERIVE_PARAMS* CK_GOSTR3410_DERIVE_PARAMS_PTR;
#endif

/* ---------------------------------------------------------------------------------------------
 * Vendor key types
 * ------------------------------------------------------------------------------------------- */
/* GOST R 34.10-2012 512-bit key pair (CKK_GOSTR3410 covers 2001 and 2012 256-bit keys). */
#define CKK_TV_GOSTR3410_512 (0xD4321003UL)
/* Secret produced by CKM_TV_KEG (KEG of GOST R 34.10-2012 keys). */
#define CKK_TV_KEG_SECRET (0xD4321007UL)

/* ---------------------------------------------------------------------------------------------
 * Vendor mechanisms
 * ------------------------------------------------------------------------------------------- */
/* Key-pair generation for CKK_TV_GOSTR3410_512; no parameter. */
#define CKM_TV_GOSTR3410_512_KEY_PAIR_GEN (0xD4321005UL)
/* Signature of a ready hash with a CKK_TV_GOSTR3410_512 key; no parameter; output s||r, 128 bytes.
 */
#define CKM_TV_GOSTR3410_512 (0xD4321006UL)
/* VKO of GOST R 34.10-2012 keys (256 and 512); parameter: the byte string below; gives a
 * 32-byte CKK_GOST28147 key. */
#define CKM_TV_GOSTR3410_12_DERIVE (0xD4321007UL)
/* GOST R 34.10-2012 signature with hashing on the token (GOST R 34.11-2012 of the key's size);
 * no parameter; input is the message, output s||r. */
#define CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12 (0xD4321008UL)
/* GOST R 34.11-2012 digests; an optional parameter is the DER of the hash OID. */
#define CKM_TV_GOSTR3411_12_256 (0xD4321012UL)
#define CKM_TV_GOSTR3411_12_512 (0xD4321013UL)
/* VKO of GOST R 34.10-2012 keys with a 512-bit result (a 64-byte CKK_GENERIC_SECRET);
 * parameter as CKM_TV_GOSTR3410_12_DERIVE. */
#define CKM_TV_GOSTR3410_12_DERIVE_512 (0xD4321038UL)
/* KEG of GOST R 34.10-2012 keys; parameter CK_ECDH1_DERIVE_PARAMS (kdf CKD_NULL, shared data =
 * UKM, public data = peer public value); gives a CKK_TV_KEG_SECRET. */
#define CKM_TV_KEG (0xD4321039UL)

/* Key-derivation function code of the GOST derive mechanisms: the VKO key-encryption key
 * (the hash of the agreed point). The token treats CKD_NULL the same way. */
#define CKD_TV_VKO (0xD4321025UL)

/* Byte-string parameter of CKM_TV_GOSTR3410_12_DERIVE and CKM_TV_GOSTR3410_12_DERIVE_512:
 *   kdf (32-bit) | public length (32-bit) | public value | UKM length (32-bit) | UKM
 * The 32-bit fields are little-endian; the public value is X then Y, each little-endian
 * (64 bytes for 256-bit keys, 128 for 512-bit keys); the UKM is 8 bytes. */
#define TV_GOST12_DERIVE_PARAM_OVERHEAD 12u
#define TV_GOST12_DERIVE_PARAM_LEN(pubLen, ukmLen) \
    ((CK_ULONG)TV_GOST12_DERIVE_PARAM_OVERHEAD + (CK_ULONG)(pubLen) + (CK_ULONG)(ukmLen))

static inline void tv_put_le32(CK_BYTE* out, uint32_t v) {
    out[0] = (CK_BYTE)v;
    out[1] = (CK_BYTE)(v >> 8);
    out[2] = (CK_BYTE)(v >> 16);
    out[3] = (CK_BYTE)(v >> 24);
}

static inline uint32_t tv_get_le32(const CK_BYTE* in) {
    return (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) |
           ((uint32_t)in[3] << 24);
}

/* Writes the derive byte string into out, which must hold TV_GOST12_DERIVE_PARAM_LEN bytes.
 * Returns the length written. */
static inline CK_ULONG tv_gost12_derive_param_build(CK_BYTE* out, CK_ULONG kdf, const CK_BYTE* pub,
                                                    CK_ULONG pubLen, const CK_BYTE* ukm,
                                                    CK_ULONG ukmLen) {
    tv_put_le32(out, (uint32_t)kdf);
    tv_put_le32(out + 4, (uint32_t)pubLen);
    memcpy(out + 8, pub, pubLen);
    tv_put_le32(out + 8 + pubLen, (uint32_t)ukmLen);
    memcpy(out + 12 + pubLen, ukm, ukmLen);
    return TV_GOST12_DERIVE_PARAM_LEN(pubLen, ukmLen);
}

/* ---------------------------------------------------------------------------------------------
 * Vendor attributes
 * ------------------------------------------------------------------------------------------- */
/* Key attribute (CK_BBOOL): uses of the key are written to the token's journal. */
#define CKA_TV_JOURNAL (0x80002002UL)

/* Hardware-feature object: CKO_HW_FEATURE with CKA_HW_FEATURE_TYPE = CKH_TV_TOKEN_FEATURES.
 * Widths: "word" attributes are CK_ULONG, "flag" attributes one CK_BYTE. */
#define CKH_TV_TOKEN_FEATURES (0x80000001UL)
#define CKA_TV_HW_SM (0x80003000UL)                /* flag: secure messaging available */
#define CKA_TV_HW_SM_MODE (0x80003001UL)           /* word: secure-messaging type 1, 2, 3 or 255 */
#define CKA_TV_HW_ATTR_80003002 (0x80003002UL)     /* word: reserved */
#define CKA_TV_HW_ATTR_80003003 (0x80003003UL)     /* word: reserved */
#define CKA_TV_HW_INTERFACES (0x80003004UL)        /* word: interface bit set */
#define CKA_TV_HW_EXTERNAL_AUTH (0x80003005UL)     /* flag: external authentication */
#define CKA_TV_HW_BIO (0x80003006UL)               /* word: biometrics available when non-zero */
#define CKA_TV_HW_CUSTOM_PIN (0x80003007UL)        /* flag: custom PIN */
#define CKA_TV_HW_ATTR_80003008 (0x80003008UL)     /* flag: reserved */
#define CKA_TV_HW_ATTR_80003009 (0x80003009UL)     /* flag: reserved */
#define CKA_TV_HW_ATTR_8000300A (0x8000300AUL)     /* flag: reserved */
#define CKA_TV_HW_FKN (0x8000300BUL)               /* flag: certified national crypto core */
#define CKA_TV_HW_ATTR_8000300C (0x8000300CUL)     /* flag: reserved */
#define CKA_TV_HW_ATTR_8000300D (0x8000300DUL)     /* flag: reserved */
#define CKA_TV_HW_ATTR_8000300E (0x8000300EUL)     /* flag: reserved */
#define CKA_TV_HW_ATTR_8000300F (0x8000300FUL)     /* flag: reserved */
#define CKA_TV_HW_VENDOR_MODEL_NAME (0x80003010UL) /* up to 128 bytes of text, no NUL required */
#define CKA_TV_HW_TLS_PROFILE (0x8000800DUL)       /* flag: select the TLS profile when non-zero */
#define TV_VENDOR_MODEL_NAME_MAX 128u

/* ---------------------------------------------------------------------------------------------
 * Vendor return values
 * ------------------------------------------------------------------------------------------- */
#define CKR_TV_VENDOR_80000001 (0x80000001UL)
#define CKR_TV_VENDOR_80000002 (0x80000002UL)
#define CKR_TV_DECRYPT_UNSUCCESSFUL (0x80000003UL)
#define CKR_TV_VENDOR_80000004 (0x80000004UL)
#define CKR_TV_VENDOR_80000005 (0x80000005UL)
#define CKR_TV_VENDOR_80000006 (0x80000006UL)
#define CKR_TV_INAPPROPRIATE_PIN (0x8000000AUL) /* "Inappropriate PIN" */
#define CKR_TV_PIN_IN_HISTORY (0x8000000BUL)    /* "PIN is contained in history" */

/* ---------------------------------------------------------------------------------------------
 * Extended token information (entry 2)
 * The caller sets ulSizeofThis to sizeof(TV_TOKEN_INFO_EXTENDED) and zeroes the rest.
 * Word i of the block is field i below (word 0 is the size).
 * ------------------------------------------------------------------------------------------- */
#define TV_TOKEN_INFO_EXTENDED_WORDS 41u

typedef struct TV_TOKEN_INFO_EXTENDED {
    CK_ULONG ulSizeofThis;          /* 0: sizeof(TV_TOKEN_INFO_EXTENDED) */
    CK_ULONG ulTokenType;           /* 1: TV_TOKEN_TYPE_* */
    CK_ULONG ulReserved2;           /* 2 */
    CK_ULONG ulFirmwareRevision;    /* 3: >= 32 means the vendor model name is supported */
    CK_ULONG ulReserved4;           /* 4 */
    CK_ULONG ulFlags;               /* 5: TV_TOKEN_FLAGS_* */
    CK_ULONG ulReserved6[4];        /* 6..9 */
    CK_ULONG ulMaxAdminPinRetries;  /* 10 */
    CK_ULONG ulAdminPinRetriesLeft; /* 11 */
    CK_ULONG ulMaxUserPinRetries;   /* 12 */
    CK_ULONG ulUserPinRetriesLeft;  /* 13 */
    CK_ULONG ulReserved14[2];       /* 14..15 */
    CK_ULONG ulTotalMemory;         /* 16: bytes */
    CK_ULONG ulFreeMemory;          /* 17: bytes */
    CK_ULONG ulReserved18[23];      /* 18..40 */
} TV_TOKEN_INFO_EXTENDED;
typedef TV_TOKEN_INFO_EXTENDED* TV_TOKEN_INFO_EXTENDED_PTR;

#define TV_TOKEN_TYPE_ONYX 1UL

#define TV_TOKEN_FLAGS_ADMIN_CHANGE_USER_PIN 0x001UL /* the SO may set the user PIN */
#define TV_TOKEN_FLAGS_USER_CHANGE_USER_PIN 0x002UL  /* the user may change the user PIN */
#define TV_TOKEN_FLAGS_ADMIN_PIN_NOT_DEFAULT 0x004UL /* the SO PIN was changed after formatting */
#define TV_TOKEN_FLAGS_USER_PIN_NOT_DEFAULT 0x008UL  /* the user PIN changed after formatting */
#define TV_TOKEN_FLAGS_FKN 0x010UL
#define TV_TOKEN_FLAGS_FLASH_DRIVE 0x080UL
#define TV_TOKEN_FLAGS_CONFIRMATION 0x200UL
#define TV_TOKEN_FLAGS_JOURNAL 0x400UL /* the token keeps a journal (entry 21) */

/* ---------------------------------------------------------------------------------------------
 * Format block (entry 1)
 * ------------------------------------------------------------------------------------------- */
/* Who may set the user PIN (ulPinChangePolicy): the SO with C_InitPIN, the user with C_SetPIN. */
#define TV_PIN_CHANGE_ADMIN_ONLY 1UL
#define TV_PIN_CHANGE_ADMIN_AND_USER 2UL
#define TV_PIN_CHANGE_USER_ONLY 3UL
/* Earlier name of value 2, the value the system passes; kept for existing callers. */
#define TV_PIN_CHANGE_BY_USER TV_PIN_CHANGE_ADMIN_AND_USER

typedef struct TV_FORMAT_PARAMS {
    CK_ULONG ulSizeofThis;         /* 0: sizeof(TV_FORMAT_PARAMS) */
    CK_ULONG ulReserved1;          /* 1: 0 */
    CK_UTF8CHAR_PTR pAdminPin;     /* 2: new SO PIN */
    CK_ULONG ulAdminPinLen;        /* 3 */
    CK_UTF8CHAR_PTR pUserPin;      /* 4: new user PIN */
    CK_ULONG ulUserPinLen;         /* 5 */
    CK_ULONG ulPinChangePolicy;    /* 6: TV_PIN_CHANGE_*, the system passes 2 */
    CK_ULONG ulMinAdminPinLen;     /* 7: the system passes 6 */
    CK_ULONG ulMinUserPinLen;      /* 8: the system passes 6 */
    CK_ULONG ulMaxAdminPinRetries; /* 9: the system passes 10 */
    CK_ULONG ulMaxUserPinRetries;  /* 10: the system passes 10 */
    CK_UTF8CHAR_PTR pLabel;        /* 11: new token label, not NUL-terminated */
    CK_ULONG ulLabelLen;           /* 12 */
    CK_ULONG ulReserved13;         /* 13: 0 */
} TV_FORMAT_PARAMS;
typedef TV_FORMAT_PARAMS* TV_FORMAT_PARAMS_PTR;

/* ---------------------------------------------------------------------------------------------
 * Profile list and selection (entry 24)
 * ------------------------------------------------------------------------------------------- */
#define TV_PROFILE_GET_LIST 130UL /* pData: TV_PROFILE_LIST*; NULL pValues asks for the count */
#define TV_PROFILE_SELECT 131UL   /* pData: the CK_ULONG array read with TV_PROFILE_GET_LIST */

typedef struct TV_PROFILE_LIST {
    CK_ULONG_PTR pValues;
    CK_ULONG ulCount;
} TV_PROFILE_LIST;

/* ---------------------------------------------------------------------------------------------
 * Extended function list (C_EX_GetFunctionListExtended)
 * Entry i is the i-th pointer after the version, counting from 0. Entries without a name are
 * reserved: a module fills them with a function that returns CKR_FUNCTION_NOT_SUPPORTED, and
 * callers never call them.
 * ------------------------------------------------------------------------------------------- */
typedef CK_RV (*TV_EX_Reserved)(void);
/* 1: format the token in a slot; all sessions of the slot must be closed. */
typedef CK_RV (*TV_EX_FormatToken)(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pAdminPin,
                                   CK_ULONG ulAdminPinLen, TV_FORMAT_PARAMS_PTR pFormat);
/* 2: fill the extended token information. */
typedef CK_RV (*TV_EX_GetTokenInfoExtended)(CK_SLOT_ID slotID, TV_TOKEN_INFO_EXTENDED_PTR pInfo);
/* 3: unblock (reset the retry counter of) the user PIN; the session must be logged in as SO. */
typedef CK_RV (*TV_EX_UnblockUserPIN)(CK_SESSION_HANDLE hSession);
/* 21: read the journal; NULL pJournal asks for its size in *pulJournalLen. */
typedef CK_RV (*TV_EX_GetJournal)(CK_SLOT_ID slotID, CK_BYTE_PTR pJournal,
                                  CK_ULONG_PTR pulJournalLen);
/* 24: profile list and selection (TV_PROFILE_GET_LIST, TV_PROFILE_SELECT). */
typedef CK_RV (*TV_EX_ProfileControl)(CK_SLOT_ID slotID, CK_ULONG ulCode, CK_VOID_PTR pData);

typedef struct TV_FUNCTION_LIST_EXTENDED {
    CK_VERSION version;
    TV_EX_Reserved reserved0;
    TV_EX_FormatToken C_EX_FormatToken;                   /* 1 */
    TV_EX_GetTokenInfoExtended C_EX_GetTokenInfoExtended; /* 2 */
    TV_EX_UnblockUserPIN C_EX_UnblockUserPIN;             /* 3 */
    TV_EX_Reserved reserved4[17];                         /* 4..20 */
    TV_EX_GetJournal C_EX_GetJournal;                     /* 21 */
    TV_EX_Reserved reserved22[2];                         /* 22..23 */
    TV_EX_ProfileControl C_EX_ProfileControl;             /* 24 */
} TV_FUNCTION_LIST_EXTENDED;
typedef TV_FUNCTION_LIST_EXTENDED* TV_FUNCTION_LIST_EXTENDED_PTR;
typedef TV_FUNCTION_LIST_EXTENDED_PTR* TV_FUNCTION_LIST_EXTENDED_PTR_PTR;

#define TV_EX_ENTRY_FORMAT 1u
#define TV_EX_ENTRY_TOKEN_INFO_EXTENDED 2u
#define TV_EX_ENTRY_UNBLOCK_USER_PIN 3u
#define TV_EX_ENTRY_JOURNAL 21u
#define TV_EX_ENTRY_PROFILE 24u

/* Export of the module. */
typedef CK_RV (*TV_C_EX_GetFunctionListExtended)(TV_FUNCTION_LIST_EXTENDED_PTR_PTR ppFunctionList);
CK_RV C_EX_GetFunctionListExtended(TV_FUNCTION_LIST_EXTENDED_PTR_PTR ppFunctionList);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(TV_TOKEN_INFO_EXTENDED) == TV_TOKEN_INFO_EXTENDED_WORDS * sizeof(CK_ULONG),
              "extended token information is 41 words");
static_assert(offsetof(TV_TOKEN_INFO_EXTENDED, ulFreeMemory) == 17 * sizeof(CK_ULONG), "word 17");
static_assert(offsetof(TV_FUNCTION_LIST_EXTENDED, C_EX_ProfileControl) ==
                  offsetof(TV_FUNCTION_LIST_EXTENDED, reserved0) + 24 * sizeof(void*),
              "entry 24");
static_assert(sizeof(TV_FORMAT_PARAMS) == 14 * sizeof(CK_ULONG), "format block is 14 words");
#endif

#endif /* TV_PKCS11_VENDOR_H */
