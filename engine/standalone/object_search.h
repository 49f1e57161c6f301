// Standalone mode's key search: the one object of a class that a key URI's attributes name.
// Used by the key loaders.
#pragma once

#include <p11-kit/pkcs11.h>

#include <utility>
#include <vector>

#include "p11/session.h"

namespace tveng {

// The object attributes a key URI asks for (CKA_ID, CKA_LABEL) with their values.
using ObjectAttributes = std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>>;

// The one object of the class that matches the attributes: 0 with `none` raised when there is
// none, ambiguous_p11_uri when there are several, wrong_data_from_token when the module's count
// is more than it was asked for. The session is the caller's own: no lock.
CK_OBJECT_HANDLE findOneObject(SessObj& session, const ObjectAttributes& attributes,
                               CK_OBJECT_CLASS cls, int none);

}  // namespace tveng
