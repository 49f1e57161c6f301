// The token digester: the digester of an engine GOST digest context that has been switched to
// hashing on one or more tokens. It keeps the whole input and at final has every attached token
// hash it with one C_Digest; all tokens must agree. Used by tv_eng_md_add1_p11_session.
#pragma once

#include "p11/session.h"
#include "util/digester.h"

namespace tveng {

// Typed form of slot 4 (add session): one more GOST dealer on the session; 1 or 0.
using AddSessionFn = int (*)(DigesterObj*, SessObj session);

// A token digester for the digest NID (809, 982 or 983) with empty input and no session, or the
// null digester.
DigesterObj tokenDigesterNew(int digestNid);

}  // namespace tveng
