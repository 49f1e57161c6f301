// Message digests on the token: MD5 and SHA (OpenSSL) and the GOST hashes (libgcrypt), with the
// optional DER hash OID that callers pass as the GOST mechanisms' parameter.
#pragma once

#include "mechanism.h"

namespace softtoken {
namespace digest_family {

bool handles(CK_MECHANISM_TYPE type);
// Checks the parameter; CkError(CKR_MECHANISM_INVALID / CKR_MECHANISM_PARAM_INVALID).
void checkMechanism(const Mechanism& m);
Bytes digest(const Mechanism& m, const Bytes& data);

}  // namespace digest_family
}  // namespace softtoken
