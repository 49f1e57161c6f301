// The GOST base key operations shared by software and token GOST keys: signature verification,
// key-transport encryption and decryption, and shared-key derivation. They fill slots 3, 4, 8
// and 9 of every GOST engine key's table.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <tv_crypt.h>

#include <cstddef>

#include "util/engine_key.h"

namespace tveng {

// What every GOST key instance starts with, software and token keys alike: the EC_KEY it
// belongs to (not owned), its tv_crypt key (holding at least the public point) and the
// algorithm NID (811, 979, 980). Kinds that add fields put them after these.
struct GostBaseKey {
    EC_KEY* ec;
    tv_crypt_ec_key* key;
    int algorithm;
};

// Typed forms of the untyped GOST slots.
using GostEncryptFn = int (*)(EngKeyObj*, EVP_PKEY_CTX*, unsigned char* out, size_t* outLength,
                              const unsigned char* in, size_t inLength, EVP_PKEY* sender);
using GostDecryptFn = int (*)(EngKeyObj*, EVP_PKEY_CTX*, unsigned char* out, size_t* outLength,
                              const unsigned char* in, size_t inLength);
using GostDeriveFn = int (*)(EngKeyObj*, EVP_PKEY_CTX*, unsigned char* key, size_t* keyLength);

// Sets slots 3, 4, 8 and 9 of a GOST key table.
void fillGostBaseKeyOps(EngKeyOps& ops);

// The slot functions themselves.
// Slot 3: 1 valid, 0 invalid (no error queued), -1 failure.
int gostBaseVerify(EngKeyObj* key, const unsigned char* digest, size_t digestLength,
                   const unsigned char* sig, size_t sigLength);
// Slot 4: DER of the key transport for the context's recipient; 1, 0 (NULL argument) or -1.
int gostBaseEncrypt(EngKeyObj* key, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLength,
                    const unsigned char* in, size_t inLength, EVP_PKEY* sender);
// Slot 8: the 32-byte session key out of a key transport; 1 or 0.
int gostBaseDecrypt(EngKeyObj* key, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLength,
                    const unsigned char* in, size_t inLength);
// Slot 9: VKO (32 bytes) or KEG (64 bytes, ciphers Kuznyechik and Magma) with the context's
// peer key and UKM; 1 or 0.
int gostBaseDerive(EngKeyObj* key, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLength);

}  // namespace tveng
