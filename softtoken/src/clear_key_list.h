// The key files that a re-storing cut short left in the clear, as the token keeps them while it
// waits for the next login: each file's object id and digest, sealed under the token key, so that
// only those very files are taken back in the clear and sealed. Used by the token and the object
// store.
#pragma once

#include <map>
#include <string>

#include "bytes.h"
#include "sealing.h"

namespace softtoken {
namespace clear_key_list {

// Object id -> SHA-256 of its file.
using List = std::map<std::string, Bytes>;

// The SHA-256 of an object file.
Bytes digestOf(const Bytes& file);
Bytes seal(const sealing::Key& tokenKey, const List& list);
// False when sealed does not authenticate under the token key or is not such a list.
bool open(const sealing::Key& tokenKey, const Bytes& sealed, List& list);

}  // namespace clear_key_list
}  // namespace softtoken
