// The engine's EC_KEY_METHOD: ECDSA signing, ECDH and copying go to the engine key attached to
// an EC_KEY, everything else stays OpenSSL's. Made by engine create, freed by engine destroy;
// used by token ECDSA keys and software and token GOST keys.
#pragma once

#include <openssl/ec.h>

#include <cstddef>

#include "util/engine_key.h"

namespace tveng {

// Typed forms of the ECDSA key slots. Slot 2's extra argument is an ECDSA_SIG** that receives
// the signature; slot 7 gives ECDH's secret in a new OPENSSL_malloc buffer; slot 8 makes an
// engine key for a copy of the EC_KEY (the null engine key on failure).
using EcdsaComputeKeyFn = int (*)(EngKeyObj*, unsigned char** secret, size_t* secretLength,
                                  const EC_POINT* peer, const EC_KEY* own);
using EcdsaCloneFn = EngKeyObj (*)(EngKeyObj*, EC_KEY* dest);

}  // namespace tveng

// Makes the method (1) or fails (0); frees it. Called by engine create and destroy.
int tv_eng_ec_key_meth_new();
void tv_eng_ec_key_meth_free();
// The method itself, or NULL outside the engine's life.
const EC_KEY_METHOD* tv_eng_ec_key_meth();
// A new EC_KEY using the engine's method, or NULL.
EC_KEY* tv_eng_ec_key_new();
