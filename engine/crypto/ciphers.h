// The engine's EVP_CIPHERs (GOST 28147-89, Magma, Kuznyechik and the CTR-ACPKM-OMAC ciphers) with
// their aliases and the ENGINE cipher selector. Created and destroyed with the engine.
#pragma once

#include <openssl/engine.h>

namespace tveng {

int create_ciphers(ENGINE* e);
int destroy_ciphers(ENGINE* e);

}  // namespace tveng
