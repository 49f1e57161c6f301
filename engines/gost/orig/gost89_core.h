// The engine's GOST 28147-89 core over tv_crypt's block transform: parameter sets, key schedule
// with expanded S-box, CryptoPro key meshing, block encryption, the 16-round MAC step, and the
// RFC 4357 key diversification and wrap.
#pragma once

#include <openssl/asn1.h>

#include <cstdint>

#include "block.h"

struct gost_cipher_info {
    int nid;
    const tv_crypt::block::Gost89Sbox* sbox;
    int key_meshing;
};

struct gost_ctx {
    tv_crypt::block::Gost89Tables tables;
    uint32_t key[8];
};

// The parameter-set row of an object, or of the engine's default (CRYPT_PARAMS, else
// CryptoPro-A) when obj is NULL; NULL (with an error) when unknown.
const gost_cipher_info* get_encryption_params(const ASN1_OBJECT* obj);
const gost_cipher_info* gost_cipher_info_by_nid(int nid);

void gost_init(gost_ctx* c, const tv_crypt::block::Gost89Sbox* sbox);
void gost_key(gost_ctx* c, const unsigned char key[32]);
void gost_enc_block(const gost_ctx* c, const unsigned char in[8], unsigned char out[8]);
void gost_dec_block(const gost_ctx* c, const unsigned char in[8], unsigned char out[8]);
// One MAC step: state = MAC16(state XOR block).
void gost_mac_block(const gost_ctx* c, unsigned char state[8], const unsigned char block[8]);
// CryptoPro key meshing: the key becomes D_K(C); an IV given is then encrypted with the new key.
void cryptopro_key_meshing(gost_ctx* c, unsigned char* iv);
void gost_clear(gost_ctx* c);

// RFC 4357 CryptoPro KEK diversification, wrap (UKM 8 | key 32 | MAC 4) and unwrap (1 when the
// MAC matches).
void keyDiversifyCryptoPro(gost_ctx* c, const unsigned char kek[32], const unsigned char ukm[8],
                           unsigned char out[32]);
int keyWrapCryptoPro(gost_ctx* c, const unsigned char kek[32], const unsigned char ukm[8],
                     const unsigned char cek[32], unsigned char wrapped[44]);
int keyUnwrapCryptoPro(gost_ctx* c, const unsigned char kek[32], const unsigned char wrapped[44],
                       unsigned char cek[32]);
