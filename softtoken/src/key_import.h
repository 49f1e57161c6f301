// Checks the key material of keys given to C_CreateObject (and softtoken-util) so that a broken
// key is refused when it is stored, not when it is first used.
#pragma once

#include "attributes.h"

namespace softtoken {
namespace key_import {

// Throws CkError(CKR_TEMPLATE_INCOMPLETE / CKR_ATTRIBUTE_VALUE_INVALID); other classes pass.
void checkKeyMaterial(Attributes& attrs);

}  // namespace key_import
}  // namespace softtoken
