// The engine's EVP_MDs: GOST hash digests and GOST MAC pseudo-digests, with the ENGINE digest
// selector. Created and destroyed with the engine.
#pragma once

#include <openssl/engine.h>

namespace tveng {

int create_digests(ENGINE* e);
int destroy_digests(ENGINE* e);
// Whether md is one of the engine's hash digests (not a MAC), whose contexts hold a digester.
bool isEngineHashDigest(const EVP_MD* md);

}  // namespace tveng
