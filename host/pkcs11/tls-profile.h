// The TLS profile hand-back of the maker's modules: before a token is used for TLS the module
// wants its profile list read and handed back unchanged; what the values mean is the module's
// business. Used by the host's token.
#pragma once

#include <vector>

#include "pkcs11/extended-function-list.h"

namespace tavinel {
namespace pkcs11 {

// Reads the slot's profile list (TV_PROFILE_GET_LIST) and hands it back (TV_PROFILE_SELECT);
// returns the values handed back, none when the token offers none. A failing call, or a list
// that grew between its count and its values, is thrown.
std::vector<CK_ULONG> selectTlsProfile(const ExtendedFunctionList& vendor, CK_SLOT_ID slot);

}  // namespace pkcs11
}  // namespace tavinel
