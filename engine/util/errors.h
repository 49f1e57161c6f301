// The engine's OpenSSL error libraries: raising errors, loading their reason texts, and the maps
// from PKCS#11 return values and tv_crypt result codes to reasons. Used by every engine module.
#pragma once

#include <p11-kit/pkcs11.h>

#include "tv/raising_function.h"
#include "util/reasons.h"

extern "C" {
// Raise an error on the engine library (function code kept for the call shape, then dropped;
// the error names this function). The macros below name the raising function instead.
void ERR_XTENG_error(int function, int reason, const char* file, int line);
// Raise an error on the GOST algorithms' library.
void ERR_GOST_error(int function, int reason, const char* file, int line);
int ERR_load_XTENG_strings(void);
void ERR_unload_XTENG_strings(void);
int ERR_load_GOST_strings(void);
void ERR_unload_GOST_strings(void);
int ERR_TVENG_library_code(void);
}

namespace tveng {

int gostLibraryCode();
// CK_RV → engine reason (pkcs11_<name>, or pkcs11_unknown_error).
int reasonOfCkRv(CK_RV rv);
// tv_crypt result code (non-zero) → engine reason or OpenSSL common reason.
int reasonOfCryptCode(int code);
// Text registered for an engine reason, or nullptr (tests and diagnostics).
const char* reasonText(int reason);
// Raise a reason on the engine library, recording the raising function and source position
// (relative to the source root) and, when not null, a text of detail.
void raiseEngine(int reason, const char* file, int line, const char* function,
                 const char* data = nullptr);
// The same on the GOST algorithms' library.
void raiseGost(int reason, const char* file, int line, const char* function);
// Raise the reason for a non-zero tv_crypt code; crypt_internal carries its own name as data
// because its number is shared with buffer_too_small.
void raiseCrypt(int code, const char* file, int line, const char* function);
// Raises engine_has_been_already_created on the "tvengine routines" library that the loaded copy
// of the engine registered (this file's, or another file's when this one is a copy refused
// beside it).
void raiseAlreadyCreated(const char* file, int line, const char* function);
// Raises why a new key could not take key type `type`: engine_not_default when no engine in
// OpenSSL's tables serves the type (a program passed this engine explicitly, never a default for
// key types), else an internal error.
void raiseUntypedKey(int type, const char* file, int line, const char* function);

}  // namespace tveng

#define TVENG_ERR(reason) ::tveng::raiseEngine((reason), __FILE__, __LINE__, TV_RAISING_FUNCTION)
#define TVENG_ERR_DATA(reason, data) \
    ::tveng::raiseEngine((reason), __FILE__, __LINE__, TV_RAISING_FUNCTION, (data))
#define TVENG_GOST_ERR(reason) ::tveng::raiseGost((reason), __FILE__, __LINE__, TV_RAISING_FUNCTION)
#define TVENG_CRYPT_ERR(code) ::tveng::raiseCrypt((code), __FILE__, __LINE__, TV_RAISING_FUNCTION)
#define TVENG_ALREADY_CREATED_ERR() \
    ::tveng::raiseAlreadyCreated(__FILE__, __LINE__, TV_RAISING_FUNCTION)
#define TVENG_UNTYPED_KEY_ERR(type) \
    ::tveng::raiseUntypedKey((type), __FILE__, __LINE__, TV_RAISING_FUNCTION)

namespace tveng {

// Raises `reason` on the engine library: the raise the C-boundary guard takes.
inline void raiseEngError(int reason) {
    TVENG_ERR(reason);
}

}  // namespace tveng
