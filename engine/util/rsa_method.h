// The engine's RSA_METHOD: private encryption and decryption go to the engine key attached to
// an RSA, everything else stays OpenSSL's. Made by engine create, freed by engine destroy; used
// by token RSA keys and the RSA pkey sign and decrypt.
#pragma once

#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>

#include "util/engine_key.h"

namespace tveng {

// What RSA sign (slot 2, extra argument) and decrypt (slot 6) take: OpenSSL's padding number
// and, for OAEP and PSS, the token's mechanism parameters (else NULL).
struct RsaPaddingRecord {
    int padding;
    CK_RSA_PKCS_OAEP_PARAMS* oaep;
    CK_RSA_PKCS_PSS_PARAMS* pss;
};

// Typed form of slot 6 of RSA keys.
using RsaDecryptFn = int (*)(EngKeyObj*, unsigned char* out, size_t* outLength,
                             const unsigned char* in, size_t inLength, const RsaPaddingRecord*);

}  // namespace tveng

// Makes the method (1) or fails (0); frees it. Called by engine create and destroy.
int tv_eng_rsa_meth_new();
void tv_eng_rsa_meth_free();
// A new RSA using the engine's method, flagged RSA_FLAG_EXT_PKEY; or NULL.
RSA* tv_eng_rsa_new();
