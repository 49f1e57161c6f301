// tv_crypt family: GOST R 34.11-94 / 34.11-2012 hash objects and HMAC over them.
// Included through tv_crypt.h; used by the engine's digests, VKO, KDF_TREE/TLSTREE and the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tv_crypt_ctx tv_crypt_ctx;
typedef struct tv_crypt_hash tv_crypt_hash;
typedef struct tv_crypt_hmac tv_crypt_hmac;

// Hash objects. type: 0 GOST R 34.11-94 CryptoPro, 1 Streebog-256, 2 Streebog-512, 3 GOST R
// 34.11-94 test parameters. A new object is uninitialised: call tv_crypt_hash_init first.
int tv_crypt_hash_new(tv_crypt_ctx* ctx, int type, tv_crypt_hash** out);
// Copies the object with its whole state into a new object stored in *out.
int tv_crypt_hash_dup(const tv_crypt_hash* source, tv_crypt_hash** out);
void tv_crypt_hash_free(tv_crypt_hash* hash);
int tv_crypt_hash_init(tv_crypt_hash* hash);
// Ignored when hash or data is NULL, length is 0 or the object is not initialised.
void tv_crypt_hash_update(tv_crypt_hash* hash, const uint8_t* data, size_t length);
// *length: capacity in, bytes written (or needed) out. NULL out asks for the size. On success
// the state is wiped and the object needs tv_crypt_hash_init again.
int tv_crypt_hash_final(tv_crypt_hash* hash, uint8_t* out, size_t* length);

// HMAC (RFC 2104) over a hash type; block size 32 for GOST R 34.11-94, 64 for Streebog.
int tv_crypt_hmac_new(tv_crypt_ctx* ctx, int type, tv_crypt_hmac** out);
// Starts a tag under key (non-empty; a key longer than the block is hashed first).
int tv_crypt_hmac_init(tv_crypt_hmac* hmac, const uint8_t* key, size_t key_length);
// Ignored unless the HMAC is active (between init and final).
void tv_crypt_hmac_update(tv_crypt_hmac* hmac, const uint8_t* data, size_t length);
// Writes the tag (length convention as tv_crypt_hash_final); 1 when not active.
int tv_crypt_hmac_final(tv_crypt_hmac* hmac, uint8_t* out, size_t* length);
void tv_crypt_hmac_free(tv_crypt_hmac* hmac);

#ifdef __cplusplus
}
#endif
