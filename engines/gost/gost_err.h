// The GOST engine's two error libraries: TVGE ("tvgost token routines") for the token path
// (PKCS#11 return codes, missing sessions) and GOST ("tvgost routines") for the algorithms.
// Numbers are taken on first use.
#pragma once

#include <openssl/err.h>

#include <utility>

#include "tv/c_boundary_guard.h"
#include "tv/raising_function.h"
#include "tv_pkcs11_vendor.h"

// TVGE reasons other than the PKCS#11 return codes (101..188).
#define TVGE_R_UNKNOWN_OID 119
#define TVGE_R_WRONG_BIG_NUMBER 189
#define TVGE_R_UNKNOWN_KEY_TYPE 190
#define TVGE_R_NO_SESSION 191
#define TVGE_R_NO_DIGEST_RECORD 192
#define TVGE_R_NO_DIGEST_DATA 193
#define TVGE_R_DIGEST_ALLOC 194
#define TVGE_R_DIGEST_TOO_LONG 195
#define TVGE_R_DIGEST_STATE 196
#define TVGE_R_DIGEST_SHARED 197

#define GOST_R_BAD_KEY_PARAMETERS_FORMAT 100
#define GOST_R_BAD_PKEY_PARAMETERS_FORMAT 101
#define GOST_R_CANNOT_PACK_EPHEMERAL_KEY 102
#define GOST_R_CTRL_CALL_FAILED 103
#define GOST_R_ERROR_COMPUTING_SHARED_KEY 104
#define GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO 105
#define GOST_R_ERROR_POINT_MUL 106
#define GOST_R_INCOMPATIBLE_ALGORITHMS 107
#define GOST_R_INCOMPATIBLE_PEER_KEY 108
#define GOST_R_INVALID_CIPHER_PARAMS 109
#define GOST_R_INVALID_CIPHER_PARAM_OID 110
#define GOST_R_INVALID_DIGEST_TYPE 111
#define GOST_R_INVALID_IV_LENGTH 112
#define GOST_R_INVALID_MAC_KEY_LENGTH 113
#define GOST_R_INVALID_PARAMSET 114
#define GOST_R_KEY_IS_NOT_INITIALIZED 115
#define GOST_R_KEY_PARAMETERS_MISSING 116
#define GOST_R_MAC_KEY_NOT_SET 117
#define GOST_R_NO_PARAMETERS_SET 118
#define GOST_R_NO_PEER_KEY 119
#define GOST_R_NO_PRIVATE_PART_OF_NON_EPHEMERAL_KEYPAIR 120
#define GOST_R_PUBLIC_KEY_UNDEFINED 121
#define GOST_R_RNG_ERROR 122
#define GOST_R_SIGNATURE_MISMATCH 123
#define GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q 124
#define GOST_R_UKM_NOT_SET 125
#define GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND 126
#define GOST_R_UNSUPPORTED_PARAMETER_SET 127
#define GOST_R_WRONG_KEY_TYPE 128
#define GOST_R_ERROR_PARSING_CIPHER_NID 129
#define GOST_R_INVALID_MAC_PARAMS 130
#define GOST_R_INVALID_BUFFER_SIZE 131
#define GOST_R_ENGINE_ALREADY_LOADED 132
#define GOST_R_KEY_TYPE_WITHOUT_ENGINE 133
#define GOST_R_NO_SUCH_SETTING 134
#define GOST_R_INVALID_MAC_KEY_SIZE 135
#define GOST_R_INVALID_MAC_SIZE 136
#define GOST_R_KEY_TYPE_OF_OTHER_ENGINE 137

// Raise with the function code of the call shape (dropped; the error names these functions).
void ERR_TVGE_error(int function, int reason, const char* file, int line);
void ERR_GOST_error(int function, int reason, const char* file, int line);
// Raise naming the raising function; what the macros below use.
void ERR_TVGE_raise(const char* function, int reason, const char* file, int line);
void ERR_GOST_raise(const char* function, int reason, const char* file, int line);
// The same with a text of detail (may be null), as the settings' errors give it.
void ERR_GOST_raise_detail(const char* function, int reason, const char* detail, const char* file,
                           int line);
// Raises GOST_R_ENGINE_ALREADY_LOADED on the "tvgost routines" library that the loaded copy of the
// engine registered (this file's, or another file's when this one is a copy refused beside it).
void ERR_GOST_raise_already_loaded(const char* function, const char* file, int line);
int ERR_load_TVGE_strings();
int ERR_load_GOST_strings();
// Takes the texts out of OpenSSL's table again (engine destruction).
void ERR_unload_TVGE_strings();
void ERR_unload_GOST_strings();
int ERR_TVGE_lib();
int ERR_GOST_lib();
// The TVGE reason naming a PKCS#11 return code; ERR_R_INTERNAL_ERROR for any other code.
int ckr_to_tvge_reason(CK_RV rv);

// The function code `f` is the call shape's; the error names the raising function instead.
#define TVGEerr(f, r) ERR_TVGE_raise(TV_RAISING_FUNCTION, (r), __FILE__, __LINE__)
#define GOSTerr(f, r) ERR_GOST_raise(TV_RAISING_FUNCTION, (r), __FILE__, __LINE__)
#define GOST_ERR_ALREADY_LOADED() \
    ERR_GOST_raise_already_loaded(TV_RAISING_FUNCTION, __FILE__, __LINE__)
#define GOST_ERR_DETAIL(r, detail) \
    ERR_GOST_raise_detail(TV_RAISING_FUNCTION, (r), (detail), __FILE__, __LINE__)

inline void gost_raise(int reason) {
    GOSTerr(0, reason);
}

// Runs the body of an OpenSSL callback of the engine: an exception becomes a GOST-library error
// and the callback's failure value.
template <typename Result, typename Body>
Result gost_guard(Result failure, Body&& body) noexcept {
    return tv::guardCBoundary(failure, gost_raise, std::forward<Body>(body));
}
template <typename Body>
void gost_guard_void(Body&& body) noexcept {
    tv::guardCBoundaryVoid(gost_raise, std::forward<Body>(body));
}
// A callback of the engine's method tables, guarded: install gost_guarded<fn> (failure 0) or
// gost_guarded<fn, -1> where OpenSSL takes fn.
template <auto Fn, auto Failure = 0>
inline constexpr auto gost_guarded = &tv::Guarded<Fn, Failure, gost_raise>::call;
