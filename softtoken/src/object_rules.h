// PKCS#11 rules for objects: what a template or a change may give an object (as the stored
// attributes describe them), defaults of a new object by class, which attributes are secret,
// which may change after creation. Used by object creation, generation, attribute access and the
// object store.
#pragma once

#include <p11-kit/pkcs11.h>

#include "attributes.h"

namespace softtoken {
namespace object_rules {

enum class Origin { Created, Generated, Derived };

// Checks a new object's template (checkTemplate) and fills in the defaults of its class (an X.509
// certificate's subject, issuer and serial number from its value). Throws CkError
// (CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_ATTRIBUTE_VALUE_INVALID,
// CKR_ATTRIBUTE_TYPE_INVALID).
void completeNewObject(Attributes& attrs, Origin origin);
// Checks each attribute of a template whose CKA_CLASS is set, as the stored attributes describe
// them: CKR_ATTRIBUTE_VALUE_INVALID for a class the token does not keep, a value of the wrong size
// or out of its range, or a policy the token cannot keep (such as CKA_ALWAYS_AUTHENTICATE true);
// CKR_ATTRIBUTE_TYPE_INVALID for a type that objects of the class do not have. Key generation,
// unwrapping and derivation check their templates so before any work.
void checkTemplate(const Attributes& templ);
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
// Throws CkError when a C_CopyObject template may not give the copy this value: CKA_TOKEN,
// CKA_PRIVATE, CKA_MODIFIABLE and CKA_DESTROYABLE as a template may, any other as a change may.
void checkCopyChange(const Attributes& copy, CK_ATTRIBUTE_TYPE type, const Bytes& value,
                     bool soSession);
// Checks an object read back from its file: a class, and every flag and number that the entry
// points read as such of its size (stored_attributes::isReadable). Throws
// CkError(CKR_ATTRIBUTE_VALUE_INVALID or CKR_TEMPLATE_INCOMPLETE) for a damaged object.
void checkStoredObject(const Attributes& attrs);
// Brings an object about to be stored to the form its file is read back in (a certificate's
// subject, issuer and serial number from its value), and throws CkError for one whose file the
// reader would refuse (checkStoredObject; CKR_TEMPLATE_INCOMPLETE for a key without its secret
// part). Every writer's last step: nothing is stored that the token would not read back whole.
void toStoredForm(Attributes& attrs);
// True for the vendor hardware-feature object.
bool isHardwareFeature(const Attributes& attrs);

}  // namespace object_rules
}  // namespace softtoken
