// The GOST base key operations shared by software and token GOST keys: signature verification,
// key-transport encryption and decryption, and shared-key derivation. They fill slots 3, 4, 8
// and 9 of every GOST engine key's table.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "util/engine_key.h"

namespace tveng {

// Typed forms of the untyped GOST slots.
using GostEncryptFn = int (*)(EngKeyObj*, EVP_PKEY_CTX*, unsigned char* out, size_t* outLength,
                              const unsigned char* in, size_t inLength, EVP_PKEY* sender);
using GostDecryptFn = int (*)(EngKeyObj*, EVP_PKEY_CTX*, unsigned char* out, size_t* outLength,
                              const unsigned char* in, size_t inLength);
using GostDeriveFn = int (*)(EngKeyObj*, EVP_PKEY_CTX*, unsigned char* key, size_t* keyLength);

// Sets slots 3, 4, 8 and 9 of a GOST key table.
void fillGostBaseKeyOps(EngKeyOps& ops);

}  // namespace tveng
