// GOST 28147-89 secret keys and their mechanisms: key generation, CKM_GOST28147 (CFB with key
// meshing, the IV as parameter), CKM_GOST28147_ECB, and CKM_GOST28147_KEY_WRAP (CryptoPro key
// wrap; the 8-byte UKM as parameter).
#pragma once

#include "attributes.h"
#include "mechanism.h"

namespace softtoken {
namespace gost28147_family {

bool handlesCipher(CK_MECHANISM_TYPE type);
// Checks a cipher mechanism's parameter when its operation starts: CKM_GOST28147's 8-byte IV,
// none for CKM_GOST28147_ECB (CKR_MECHANISM_PARAM_INVALID).
void checkParameter(const Mechanism& m);
// Fills a new key's value and parameter set.
void generate(Attributes& key);
Bytes encrypt(const Mechanism& m, const Attributes& key, const Bytes& data);
Bytes decrypt(const Mechanism& m, const Attributes& key, const Bytes& data);
Bytes wrap(const Mechanism& m, const Attributes& wrappingKey, const Bytes& keyValue);
Bytes unwrap(const Mechanism& m, const Attributes& unwrappingKey, const Bytes& wrapped);

}  // namespace gost28147_family
}  // namespace softtoken
