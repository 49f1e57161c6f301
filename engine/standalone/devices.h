// The devices of standalone mode: every slot with a token and its token information, and their
// selection by the token attributes of a "pkcs11:" URI. Used by the key loaders and
// "rand_token".
#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

#include "standalone/p11_uri.h"

namespace tveng {

struct Device {
    CK_SLOT_ID slot;
    CK_TOKEN_INFO info;
};

// The slots with a token present and their CK_TOKEN_INFO (a slot whose token went away since
// the list was read left out); 1, or 0 with the mapped reason.
int readDevices(CK_FUNCTION_LIST_PTR functions, std::vector<Device>& out);
// Keeps (in order) the devices whose field named by the token attribute (manufacturer, serial,
// model, token), without its trailing blanks, equals the value exactly.
void keepMatchingDevices(std::vector<Device>& devices, UriAttribute attribute,
                         const tv::SecureBytes& value);
// Whether the attribute selects devices (the four token attributes).
bool isTokenAttribute(UriAttribute attribute);

}  // namespace tveng
