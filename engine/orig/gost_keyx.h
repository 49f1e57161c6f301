// The key-transport and derivation entry points of the engine's GOST R 34.10 pkey methods
// (811, 979, 980): encrypt wraps a session key to the context's key, decrypt unwraps one with
// it, derive agrees a shared key with the context's peer. The pkey methods install them.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

// Key transport of the session key `in` to the context's key: with the context's peer key as
// sender, else with a fresh ephemeral key. 1; 0 for a NULL argument; -1 on failure.
int tv_eng_gost_pkey_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                             const unsigned char* in, size_t inlen);
// The session key out of a key transport (32 bytes; NULL out asks for the size). 1 or 0.
int tv_eng_gost_pkey_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                             const unsigned char* in, size_t inlen);
// VKO or KEG with the context's peer key and UKM. 1 or 0.
int tv_eng_gost_pkey_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen);
