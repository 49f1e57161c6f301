// Key-transport decryption callback of the GOST R 34.10 key types: derive-and-unwrap on the
// token when the key carries a token key reference, the software path otherwise.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "p11_session.h"

int pkey_gost_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLen,
                      const unsigned char* in, size_t inLen);
int pkey_gost_token_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLen,
                            const unsigned char* in, size_t inLen);
// VKO on the token (base key: the reference's object) followed by the CryptoPro unwrap of the
// 36-byte wrapped key; the content key's value is read into out. 1 or 0.
int derive_and_unwrap(const p11_key_ref* ref, const unsigned char* pub, size_t pubLen,
                      const unsigned char* ukm, size_t ukmLen, const unsigned char* wrapped,
                      size_t wrappedLen, unsigned char* out, size_t* outLen, int paramNid,
                      int is2012);
