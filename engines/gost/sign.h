// Signing callback of the GOST R 34.10 key types: on the token when the key carries a token
// key reference, in software otherwise. Installed inside the engine's guard (gost_guarded).
#pragma once

#include <openssl/evp.h>

#include <cstddef>

int sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* sigLen, const unsigned char* tbs,
         size_t tbsLen);
