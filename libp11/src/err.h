// The token access library's OpenSSL error library "PKCS11 library": reason numbers and texts,
// raising, and the translation of PKCS#11 return values into reasons.
#pragma once

#include <openssl/err.h>

#include "tv/raising_function.h"
#include "tv_pkcs11_vendor.h"

// Own reasons (PKCS#11 return values below 0x400 pass through as reasons).
#define P11_R_LOAD_MODULE_ERROR 0x401
#define P11_R_ALREADY_LOADED 0x402
#define P11_R_SYMBOL_NOT_FOUND 0x403
#define P11_R_NOT_SUPPORTED 0x404
#define P11_R_NO_SESSION 0x405
#define P11_R_BUFFER_TOO_SMALL 0x407
#define P11_R_NO_MEMORY 0x408
#define P11_R_NO_KEY_ID 0x409
#define P11_R_DUPLICATE_KEY_ID 0x40A
#define P11_R_KEY_NOT_FOUND 0x40B
#define P11_R_DUPLICATE_CERT_HASH 0x40C
#define P11_R_CERT_NOT_FOUND 0x40D
#define P11_R_UNKNOWN_KEY_TYPE 0x40E
#define P11_R_BINFILE_NOT_FOUND 0x418
#define P11_R_BINFILE_NOT_REMOVED 0x419
#define P11_R_BINFILE_EMPTY_NAME 0x41A
#define P11_R_BINFILE_TOO_LARGE 0x41B
#define P11_R_BINFILE_EXISTS 0x41C
#define P11_R_BINFILE_ENUM_FAILED 0x41D
#define P11_R_BINFILE_LIMIT 0x41E

// Registers the library name and reason texts once per process.
void ERR_load_PKCS11_strings();
// The library's OpenSSL library number, taken on first use.
int ERR_libp11_lib();
// Pushes (library, reason) with the source position; the function code is not kept.
void ERR_libp11_error(int function, int reason, const char* file, int line);
// Like ERR_libp11_error, but records the given function name.
void ERR_libp11_error_func(const char* function, int reason, const char* file, int line);
// Maps a PKCS#11 return value onto a reason that fits OpenSSL's 23-bit reason field.
int pkcs11_ckr_to_reason(CK_RV rv);

// The function code `f` is the call shape's; the error names the raising function instead.
#define P11err(f, r) ERR_libp11_error_func(TV_RAISING_FUNCTION, (r), __FILE__, __LINE__)
// Raises a PKCS#11 return value, translated.
#define P11err_rv(f, rv) \
    ERR_libp11_error_func(TV_RAISING_FUNCTION, pkcs11_ckr_to_reason(rv), __FILE__, __LINE__)
