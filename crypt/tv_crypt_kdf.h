// tv_crypt family: KDF_TREE_GOSTR3411_2012_256 (RFC 7836) and TLSTREE states (RFC 9189).
// Included through tv_crypt.h; used by the engine's key derivation, CTR-OMAC key split and the
// TLS record keys of the Magma and Kuznyechik ciphers and MACs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tv_crypt_ctx tv_crypt_ctx;
typedef struct tv_crypt_tlstree tv_crypt_tlstree;

// Writes `length` bytes of the KDF_TREE output of total length L (bytes) from byte `offset` on.
// label_block is label || 0x00 || seed; r is the counter width in bytes (1..4).
int tv_crypt_kdf_tree(tv_crypt_ctx* ctx, const uint8_t* key, size_t key_length,
                      const uint8_t* label_block, size_t label_block_length, unsigned r, uint64_t L,
                      uint64_t offset, uint64_t length, uint8_t* out);

// TLSTREE: a root key and three masks turn a record sequence number into a per-record key. One
// state may be shared by threads.
int tv_crypt_tlstree_new(tv_crypt_ctx* ctx, tv_crypt_tlstree** out);
int tv_crypt_tlstree_dup(tv_crypt_tlstree* source, tv_crypt_tlstree** out);
// Frees without wiping: reset first.
void tv_crypt_tlstree_free(tv_crypt_tlstree* state);
// masks: C1, C2, C3, each a run of one-bits from bit 63 down, C1 <= C2 <= C3.
int tv_crypt_tlstree_set_key(tv_crypt_tlstree* state, const uint8_t* key, size_t key_length,
                             const uint64_t masks[3]);
int tv_crypt_tlstree_reset(tv_crypt_tlstree* state);
// Writes the 32-byte key of sequence number (high << 32 | low).
int tv_crypt_tlstree_derive(tv_crypt_tlstree* state, uint32_t seq_low, uint32_t seq_high,
                            uint8_t* out, size_t out_length);

#ifdef __cplusplus
}
#endif
