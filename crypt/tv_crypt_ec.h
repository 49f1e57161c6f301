// tv_crypt family: GOST R 34.10-2001/2012 keys, signatures and VKO key agreement over the
// published 256- and 512-bit parameter sets. Used by the engine's software keys and the demo.
// Numbers are little-endian byte strings of the set's size n; public key x||y, signature r||s.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tv_crypt_ctx tv_crypt_ctx;
typedef struct tv_crypt_ec_key tv_crypt_ec_key;

// The only key kind: a GOST R 34.10 key.
enum { TV_CRYPT_EC_KIND_GOST = 1 };

// VKO hash selectors.
enum {
    TV_CRYPT_VKO_GOSTR3411_94_CRYPTOPRO = 0,  // VKO GOST R 34.10-2001, 32 bytes
    TV_CRYPT_VKO_STREEBOG_256 = 1,            // VKO_GOSTR3410_2012_256, 32 bytes
    TV_CRYPT_VKO_STREEBOG_512 = 2,            // VKO_GOSTR3410_2012_512, 64 bytes (512-bit keys)
    TV_CRYPT_VKO_GOSTR3411_94_TEST = 3,       // GOST R 34.11-94 test S-box, 32 bytes
};

// Key objects. kind must be TV_CRYPT_EC_KIND_GOST (else 5); paramset a curve id (else 12).
int tv_crypt_ec_key_new(tv_crypt_ctx* ctx, int kind, int paramset, tv_crypt_ec_key** out);
// Wipes the private scalar and frees the key; NULL is a no-op.
void tv_crypt_ec_key_free(tv_crypt_ec_key* key);
// A fresh private key, uniform in [1, q-1], from the context's key-generation source.
int tv_crypt_ec_key_generate(tv_crypt_ec_key* key);
// Replaces the key's parts; check != 0 validates the scalar, the point and that they match.
int tv_crypt_ec_key_set(tv_crypt_ec_key* key, const uint8_t* pub, size_t pub_len,
                        const uint8_t* priv, size_t priv_len, int check);
// x||y (2n bytes), computed from the private part on first use. Length convention of tv_crypt.
int tv_crypt_ec_key_get_public(tv_crypt_ec_key* key, uint8_t* out, size_t* length);
int tv_crypt_ec_key_get_private(const tv_crypt_ec_key* key, uint8_t* out, size_t* length);
int tv_crypt_ec_key_get_paramset(const tv_crypt_ec_key* key);
// 32 or 64 for a curve id, 0 otherwise.
size_t tv_crypt_paramset_size(int paramset);

// Signature r||s over an n-byte hash (taken as a little-endian number).
int tv_crypt_ec_sign(tv_crypt_ec_key* key, const uint8_t* hash, size_t hash_length, uint8_t* out,
                     size_t* length);
// 0 for a valid signature, 11 for any invalid one.
int tv_crypt_ec_verify(tv_crypt_ec_key* key, const uint8_t* hash, size_t hash_length,
                       const uint8_t* signature, size_t signature_length);
// Key agreement: hash of the shared point, by selector. ukm: little-endian, up to n bytes; NULL or
// empty means 1.
int tv_crypt_ec_vko(int selector, tv_crypt_ec_key* key, const uint8_t* peer, size_t peer_length,
                    const uint8_t* ukm, size_t ukm_length, uint8_t* out, size_t* length);

#ifdef __cplusplus
}
#endif
