// The engine's pkey sign, shared by its RSA, EC and GOST pkey methods, and the RSA pkey decrypt:
// keys with an engine key sign and decrypt through it, mapping OpenSSL's padding, digest and
// PSS/OAEP settings onto the token's mechanism parameters; other keys use OpenSSL's own.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

int tv_eng_pkey_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen,
                     const unsigned char* tbs, size_t tbslen);
int tv_eng_rsa_pkey_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                            const unsigned char* in, size_t inlen);

namespace tveng {

// Install the functions above into the engine's copies of OpenSSL's RSA (sign and decrypt) and
// EC (sign) pkey methods, keeping OpenSSL's own for keys without engine key. 1 or 0.
int installRsaPkeySign(EVP_PKEY_METHOD* pmeth);
int installEcPkeySign(EVP_PKEY_METHOD* pmeth);

}  // namespace tveng
