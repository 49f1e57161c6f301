// tv_crypt: the engine library's software GOST crypto library.
// One context per process carries the callbacks (randomness, memory); every family's objects are
// made from it. Used by the engine library, the host (digests) and the command-line demo.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes shared by every family.
enum {
    TV_CRYPT_OK = 0,
    TV_CRYPT_ERR_NOT_INITIALIZED = 1,
    TV_CRYPT_ERR_ALREADY_INITIALIZED = 2,
    TV_CRYPT_ERR_INVALID_ARGUMENT = 3,
    TV_CRYPT_ERR_RNG_FAILED = 4,
    TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM = 5,
    TV_CRYPT_ERR_NO_MEMORY = 6,
    TV_CRYPT_ERR_INVALID_LENGTH = 7,
    TV_CRYPT_ERR_COMPUTATION_FAILED = 8,
    TV_CRYPT_ERR_ALGORITHM_MISMATCH = 9,
    TV_CRYPT_ERR_INVALID_KEY = 10,
    TV_CRYPT_ERR_INVALID_SIGNATURE = 11,
    TV_CRYPT_ERR_INVALID_PARAMSET = 12,
    TV_CRYPT_ERR_NOT_PADDED = 13,
    TV_CRYPT_ERR_UNSUPPORTED_MODE = 14,
    TV_CRYPT_ERR_OVERLAPPING_BUFFERS = 15,
    TV_CRYPT_ERR_RNG_NOT_SET = 16,
    TV_CRYPT_ERR_INTERNAL = 17,
};

// Algorithm identifiers, the same in every family.
enum {
    TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO = 0,
    TV_CRYPT_HASH_STREEBOG_256 = 1,
    TV_CRYPT_HASH_STREEBOG_512 = 2,
    TV_CRYPT_HASH_GOSTR3411_94_TEST = 3,

    TV_CRYPT_CIPHER_GOST89_Z = 16,
    TV_CRYPT_CIPHER_GOST89_CPA = 17,
    TV_CRYPT_CIPHER_GOST89_CPB = 18,
    TV_CRYPT_CIPHER_GOST89_CPC = 19,
    TV_CRYPT_CIPHER_GOST89_CPD = 20,
    TV_CRYPT_CIPHER_GOST89_TEST = 21,  // id-Gost28147-89-TestParamSet (its own S-box, RFC 4357)
    TV_CRYPT_CIPHER_MAGMA = 32,
    TV_CRYPT_CIPHER_KUZNYECHIK = 48,

    TV_CRYPT_CURVE_GOST2001_TEST = 40,  // id-GostR3410-2001-TestParamSet
    TV_CRYPT_CURVE_TC26_256_A = 42,
    TV_CRYPT_CURVE_CRYPTOPRO_A = 43,
    TV_CRYPT_CURVE_CRYPTOPRO_B = 44,
    TV_CRYPT_CURVE_CRYPTOPRO_C = 45,
    TV_CRYPT_CURVE_TC26_512_A = 74,
    TV_CRYPT_CURVE_TC26_512_B = 75,
    TV_CRYPT_CURVE_TC26_512_C = 76,
};

// Random source: fills (buffer, length); 0 on success.
typedef int (*tv_crypt_rng_fn)(uint8_t* buffer, size_t length);
typedef void* (*tv_crypt_malloc_fn)(size_t size);
typedef void (*tv_crypt_free_fn)(void* pointer);

typedef struct tv_crypt_callbacks {
    tv_crypt_rng_fn rng;         // nonces, DRBG entropy, masking; NULL: no random-needing objects
    tv_crypt_rng_fn keygen_rng;  // private keys; NULL: rng takes its place
    tv_crypt_malloc_fn malloc;   // both NULL: the process heap
    tv_crypt_free_fn free;
} tv_crypt_callbacks;

typedef struct tv_crypt_ctx tv_crypt_ctx;

int tv_crypt_ctx_new(const tv_crypt_callbacks* callbacks, tv_crypt_ctx** out);
void tv_crypt_ctx_free(tv_crypt_ctx* ctx);

#ifdef __cplusplus
}
#endif

// The families.
#include "tv_crypt_hash.h"
#include "tv_crypt_cipher.h"
#include "tv_crypt_ec.h"
#include "tv_crypt_kdf.h"
#include "tv_crypt_wrap.h"
