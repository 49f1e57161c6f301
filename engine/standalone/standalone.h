// Standalone mode: what the engine adds when OpenSSL loads it as a dynamic engine (bind_engine):
// the control commands "enable_rand", "pkcs11_path" and "rand_token" and the key loaders for
// "pkcs11:" URIs; undone, with the module, when the engine is destroyed. Used by engine create
// and destroy.
#pragma once

#include <openssl/engine.h>

namespace tveng {

int tv_eng_standalone_init(ENGINE* e);
int tv_eng_standalone_destroy(ENGINE* e);

}  // namespace tveng
