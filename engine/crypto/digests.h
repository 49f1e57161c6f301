// The engine's EVP_MDs: GOST hash digests and GOST MAC pseudo-digests, with the ENGINE digest
// selector. Created and destroyed with the engine.
#pragma once

#include <openssl/engine.h>

namespace tveng {

int create_digests(ENGINE* e);
int destroy_digests(ENGINE* e);

}  // namespace tveng
