// tv_crypt family: GOST 28147-89 key wrap of RFC 4357 (plain and CryptoPro with KEK
// diversification) and KExp15/KImp15 for Magma and Kuznyechik. Included through tv_crypt.h; used
// by the engine's key-transport glue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tv_crypt_ctx tv_crypt_ctx;

typedef struct tv_crypt_wrapped_key {
    uint8_t ukm[16];      // the first ukm_length bytes are used
    uint32_t ukm_length;  // 8..16
    uint8_t encrypted_key[32];
    uint8_t mac[4];
} tv_crypt_wrapped_key;

// sbox: a GOST 28147-89 identifier (16..21).
int tv_crypt_key_wrap(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek, size_t kek_length,
                      const uint8_t* key, size_t key_length, const uint8_t* ukm, size_t ukm_length,
                      tv_crypt_wrapped_key* out);
int tv_crypt_key_unwrap(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek, size_t kek_length,
                        const tv_crypt_wrapped_key* wrapped, uint8_t* out, size_t out_capacity);
// The CryptoPro variant diversifies the KEK with the 8-byte UKM first.
int tv_crypt_key_wrap_cryptopro(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek, size_t kek_length,
                                const uint8_t* key, size_t key_length, const uint8_t* ukm,
                                size_t ukm_length, tv_crypt_wrapped_key* out);
int tv_crypt_key_unwrap_cryptopro(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek,
                                  size_t kek_length, const tv_crypt_wrapped_key* wrapped,
                                  uint8_t* out, size_t out_capacity);

// KExp15: CTR encryption of key || OMAC(IV || key). cipher: Magma (IV 4 bytes, output 40) or
// Kuznyechik (IV 8 bytes, output 48). *out_length: capacity in, bytes written (or needed) out.
int tv_crypt_kexp15(tv_crypt_ctx* ctx, int cipher, const uint8_t* mac_key, size_t mac_key_length,
                    const uint8_t* enc_key, size_t enc_key_length, const uint8_t* key,
                    size_t key_length, const uint8_t* iv, size_t iv_length, uint8_t* out,
                    size_t* out_length);
// KImp15: writes the 32 key bytes only when the MAC matches.
int tv_crypt_kimp15(tv_crypt_ctx* ctx, int cipher, const uint8_t* mac_key, size_t mac_key_length,
                    const uint8_t* enc_key, size_t enc_key_length, const uint8_t* in,
                    size_t in_length, const uint8_t* iv, size_t iv_length, uint8_t* out,
                    size_t out_capacity);

#ifdef __cplusplus
}
#endif
