// The file of one token object: its attributes as JSON, with the secret parts of a key sealed
// under the token key and bound to every other attribute of the object, so that a changed byte
// anywhere in a key's file makes the key fail to open. Also reads the earlier form (every value in
// hexadecimal, nothing sealed). Used by the object store.
#pragma once

#include "attributes.h"
#include "sealing.h"

namespace softtoken {
namespace object_file {

struct Contents {
    Attributes attrs;  // the attributes in the clear: all of them in the earlier form
    Bytes sealed;      // the sealed secret parts; empty when the object has none
    bool earlierForm = false;
};

// Throws (any std::exception) on a file that is not an object file.
Contents parse(const Bytes& file);

struct Written {
    Bytes file;
    Bytes sealed;
};
// The file of an object, its secret parts sealed under the token key. Throws
// CkError(CKR_USER_NOT_LOGGED_IN) when the object has secret parts and the key is empty.
Written write(const Attributes& attrs, const sealing::Key& tokenKey);

// Adds the secret parts sealed in contents to its attributes; false when they do not
// authenticate (another key, a changed attribute or a changed sealed byte).
bool unseal(Contents& contents, const sealing::Key& tokenKey);

}  // namespace object_file
}  // namespace softtoken
