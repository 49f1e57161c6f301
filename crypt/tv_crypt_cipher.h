// tv_crypt family: block ciphers (GOST 28147-89, Magma, Kuznyechik), their modes of operation and
// the MACs computed on the same cipher object. Included through tv_crypt.h; used by the engine's
// crypters and MAC digests, the key wrap functions and the tvcrypt demo.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tv_crypt_ctx tv_crypt_ctx;
typedef struct tv_crypt_cipher tv_crypt_cipher;

// Modes of operation.
enum {
    TV_CRYPT_MODE_ECB = 0,
    TV_CRYPT_MODE_CNT = 1,  // GOST 28147-89 counter mode (64-bit ciphers)
    TV_CRYPT_MODE_CTR = 2,
    TV_CRYPT_MODE_CFB = 3,
    TV_CRYPT_MODE_CBC = 4,
    TV_CRYPT_MODE_OFB = 5,
    TV_CRYPT_MODE_MGM = 6,
};

// Key-change kinds of the mode parameters.
enum {
    TV_CRYPT_KEY_CHANGE_DEFAULT = 0,  // CryptoPro meshing for GOST 28147-89 but its test set,
                                      // none otherwise
    TV_CRYPT_KEY_CHANGE_NONE = 1,
    TV_CRYPT_KEY_CHANGE_ACPKM = 2,  // CTR only
};

typedef struct tv_crypt_mode_params {
    int mode;
    int key_change;
    size_t section_size;  // bytes between key changes; 0: the default (1024, Kuznyechik 4096)
    size_t segment_size;  // CFB segment s in bytes; 0: the block size
    const uint8_t* iv;
    size_t iv_length;    // at most 64
    const uint8_t* aad;  // MGM only
    size_t aad_length;
} tv_crypt_mode_params;

int tv_crypt_cipher_new(tv_crypt_ctx* ctx, int algorithm, tv_crypt_cipher** out);
int tv_crypt_cipher_dup(const tv_crypt_cipher* source, tv_crypt_cipher** out);
// Frees without wiping: reset first.
void tv_crypt_cipher_free(tv_crypt_cipher* cipher);
int tv_crypt_cipher_encrypt_init(tv_crypt_cipher* cipher, const uint8_t* key, size_t key_length,
                                 const tv_crypt_mode_params* params);
int tv_crypt_cipher_decrypt_init(tv_crypt_cipher* cipher, const uint8_t* key, size_t key_length,
                                 const tv_crypt_mode_params* params);
// Wipes the key material and the mode state.
int tv_crypt_cipher_reset(tv_crypt_cipher* cipher);
int tv_crypt_cipher_encrypt(tv_crypt_cipher* cipher, const uint8_t* in, uint8_t* out,
                            size_t length);
int tv_crypt_cipher_encrypt_inplace(tv_crypt_cipher* cipher, uint8_t* buffer, size_t length);
int tv_crypt_cipher_decrypt(tv_crypt_cipher* cipher, const uint8_t* in, uint8_t* out,
                            size_t length);
int tv_crypt_cipher_decrypt_inplace(tv_crypt_cipher* cipher, uint8_t* buffer, size_t length);

// MAC kinds: the imitovstavka for GOST 28147-89, OMAC (CMAC) for Magma and Kuznyechik.
enum {
    TV_CRYPT_MAC_DEFAULT = 0,  // default key change (as for TV_CRYPT_KEY_CHANGE_DEFAULT)
    TV_CRYPT_MAC_NO_KEY_CHANGE = 1,
    TV_CRYPT_MAC_OMAC_ACPKM = 3,  // Magma and Kuznyechik only
};

typedef struct tv_crypt_mac_params {
    int kind;
    size_t period;          // bytes of input between key changes; 0: the default
    size_t master_section;  // OMAC-ACPKM: section N of the ACPKM-Master key stream
    const uint8_t* iv;      // GOST 28147-89 only: 8-byte initial value
    size_t iv_length;
} tv_crypt_mac_params;

int tv_crypt_mac_init(tv_crypt_cipher* cipher, const uint8_t* key, size_t key_length,
                      const tv_crypt_mac_params* params);
int tv_crypt_mac_update(tv_crypt_cipher* cipher, const uint8_t* data, size_t length);
// Writes min(*length, block size) bytes of the MAC; NULL out asks for the size.
int tv_crypt_mac_final(tv_crypt_cipher* cipher, uint8_t* out, size_t* length);

#ifdef __cplusplus
}
#endif
