// A caller's CK_MECHANISM copied and parsed at operation start, so later calls never read the
// caller's memory again. Used by every mechanism family.
#pragma once

#include <p11-kit/pkcs11.h>

#include "bytes.h"

namespace softtoken {

struct Mechanism {
    CK_MECHANISM_TYPE type = 0;
    Bytes param;  // raw copy of the parameter bytes
    // Parsed RSA parameters (PSS and OAEP).
    CK_MECHANISM_TYPE hashAlg = 0;
    CK_ULONG mgf = 0;
    CK_ULONG saltLen = 0;
    Bytes label;

    // Throws CkError(CKR_ARGUMENTS_BAD / CKR_MECHANISM_PARAM_INVALID).
    static Mechanism fromCk(const CK_MECHANISM* mech);
};

}  // namespace softtoken
