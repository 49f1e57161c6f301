// Stand-ins for functions other engine modules are still landing (the shared pkey sign, GOST
// key exchange and the CMS envelope control); removed as they arrive.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>

namespace tveng {

int pending_pkey_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                     size_t tbslen);
int pending_gost_cms_envelope(EVP_PKEY* pkey, long p1, void* p2);
int pending_gost_pkey_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                             size_t inlen);
int pending_gost_pkey_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                             size_t inlen);
int pending_gost_pkey_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen);

}  // namespace tveng
