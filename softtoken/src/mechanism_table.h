// The token's mechanism list with key sizes and flags, as C_GetMechanismList and
// C_GetMechanismInfo report it. Every mechanism is flagged CKF_HW: the token computes them itself.
#pragma once

#include <vector>

#include <p11-kit/pkcs11.h>

namespace softtoken {
namespace mechanism_table {

std::vector<CK_MECHANISM_TYPE> list();
// False when the token does not know the mechanism.
bool info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& out);
// True when the mechanism supports the operation flag (CKF_SIGN, CKF_DERIVE, ...).
bool supports(CK_MECHANISM_TYPE type, CK_FLAGS operation);

}  // namespace mechanism_table
}  // namespace softtoken
