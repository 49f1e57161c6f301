// PKCS#11 rules for objects: defaults of a new object by class, which attributes are secret,
// which may change after creation. Used by object creation, generation and attribute access.
#pragma once

#include <p11-kit/pkcs11.h>

#include "attributes.h"

namespace softtoken {
namespace object_rules {

enum class Origin { Created, Generated, Derived };

// Checks a new object's template and fills in the defaults of its class (an X.509 certificate's
// subject, issuer and serial number from its value). Throws CkError (CKR_TEMPLATE_INCOMPLETE,
// CKR_TEMPLATE_INCONSISTENT, CKR_ATTRIBUTE_VALUE_INVALID; CKR_ATTRIBUTE_VALUE_INVALID or
// CKR_ATTRIBUTE_TYPE_INVALID for a policy the token cannot keep, such as
// CKA_ALWAYS_AUTHENTICATE true).
void completeNewObject(Attributes& attrs, Origin origin);
// False for an object that claims a policy the token cannot keep (stored by an earlier version
// that took it): such a key is not used.
bool keepsItsPolicies(const Attributes& attrs);

bool isTokenObject(const Attributes& attrs);
bool isPrivateObject(const Attributes& attrs);
// True for the secret parts of a key (the value of a secret key, the private values of a private
// key), which the token keeps sealed under its token key.
bool isSecretPart(const Attributes& attrs, CK_ATTRIBUTE_TYPE type);
// True when the object holds any secret part.
bool holdsSecrets(const Attributes& attrs);
// True for a private or secret key: an object whose file must carry its sealed secret parts.
bool mustBeSealed(const Attributes& attrs);
// True when the attribute's value must not leave the token for this object.
bool isSensitive(const Attributes& attrs, CK_ATTRIBUTE_TYPE type);
// Throws CkError when the attribute may not be given this value by C_SetAttributeValue.
void checkSettable(const Attributes& attrs, CK_ATTRIBUTE_TYPE type, const Bytes& value,
                   bool soSession);
// Checks an object read back from its file: a class, and flags and numbers of their own sizes
// for the attributes every entry point reads as such. Throws CkError(CKR_ATTRIBUTE_VALUE_INVALID
// or CKR_TEMPLATE_INCOMPLETE) for a damaged object.
void checkStoredObject(const Attributes& attrs);
// True for the vendor hardware-feature object.
bool isHardwareFeature(const Attributes& attrs);

}  // namespace object_rules
}  // namespace softtoken
