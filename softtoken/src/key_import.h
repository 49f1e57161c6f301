// Checks the key material of keys given to C_CreateObject (and softtoken-util) so that a broken
// key is refused when it is stored, not when it is first used.
#pragma once

#include "attributes.h"

namespace softtoken {
namespace key_import {

// Throws CkError(CKR_TEMPLATE_INCOMPLETE / CKR_ATTRIBUTE_VALUE_INVALID /
// CKR_TEMPLATE_INCONSISTENT); other classes pass. Fills what import leaves out that generation
// sets (CKA_MODULUS_BITS of an RSA public key).
void checkKeyMaterial(Attributes& attrs);

}  // namespace key_import
}  // namespace softtoken
