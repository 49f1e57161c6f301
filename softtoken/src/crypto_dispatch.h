// Routes sign, verify, encrypt and decrypt to the mechanism family of the key, after checking
// that the mechanism serves the operation and the key allows it.
#pragma once

#include "attributes.h"
#include "mechanism.h"

namespace softtoken {
namespace crypto_dispatch {

enum class Use { Sign, Verify, Encrypt, Decrypt };

// Throws CkError (CKR_MECHANISM_INVALID, CKR_KEY_TYPE_INCONSISTENT,
// CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_PARAM_INVALID).
void check(Use use, const Mechanism& m, const Attributes& key);
Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data);
bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature);
Bytes encrypt(const Mechanism& m, const Attributes& key, const Bytes& data);
Bytes decrypt(const Mechanism& m, const Attributes& key, const Bytes& data);

}  // namespace crypto_dispatch
}  // namespace softtoken
