// GOST 28147-89 as the engine uses it: parameter sets, meshing, MAC step and key wrap.
#include "gost89_core.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cstring>

#include "engine_ctl.h"
#include "tv_crypt.h"
#include "gost_err.h"

namespace {

using tv_crypt::block::Gost89Sbox;

// id-Gost28147-89-TestParamSet (the test set of GOST R 34.11-94).
const Gost89Sbox kTestSbox = {
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},
    {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},
    {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},
    {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},
    {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
};

// The rows are built once, on the first call; a function-local static is initialised
// thread-safely. The final row, with a null sbox, ends every scan. The CryptoPro A–D and Z rows
// take their S-boxes from tv_crypt, and the test row takes kTestSbox.
const gost_cipher_info* table() {
    static const gost_cipher_info rows[] = {
        {NID_id_Gost28147_89_CryptoPro_A_ParamSet, tv_crypt::block::gost89SboxFor(TV_CRYPT_CIPHER_GOST89_CPA), 1},
        {NID_id_Gost28147_89_CryptoPro_B_ParamSet, tv_crypt::block::gost89SboxFor(TV_CRYPT_CIPHER_GOST89_CPB), 1},
        {NID_id_Gost28147_89_CryptoPro_C_ParamSet, tv_crypt::block::gost89SboxFor(TV_CRYPT_CIPHER_GOST89_CPC), 1},
        {NID_id_Gost28147_89_CryptoPro_D_ParamSet, tv_crypt::block::gost89SboxFor(TV_CRYPT_CIPHER_GOST89_CPD), 1},
        {NID_id_tc26_gost_28147_param_Z, tv_crypt::block::gost89SboxFor(TV_CRYPT_CIPHER_GOST89_Z), 1},
        {NID_id_Gost28147_89_TestParamSet, &kTestSbox, 1},
        {NID_undef, nullptr, 0},
    };
    return rows;
}

// RFC 4357 key-meshing constant.
const unsigned char kMeshingConstant[32] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B,
};

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// The loop tests for the null sbox before comparing, so NID_undef reaches the end row unmatched
// and yields nullptr, as does any NID not in the table.
const gost_cipher_info* gost_cipher_info_by_nid(int nid) {
    for (const gost_cipher_info* row = table(); row->sbox != nullptr; ++row) {
        if (row->nid == nid) {
            return row;
        }
    }
    return nullptr;
}

// A given object decides the set; an object OBJ_obj2nid cannot name yields NID_undef and so
// GOST_R_INVALID_CIPHER_PARAMS. Without an object, the CRYPT_PARAMS text decides, and an absent or
// empty text means CryptoPro-A. A text that names no object raises
// GOST_R_INVALID_CIPHER_PARAM_OID.
const gost_cipher_info* get_encryption_params(const ASN1_OBJECT* obj) {
    int nid;
    if (obj != nullptr) {
        nid = OBJ_obj2nid(obj);
    } else {
        const char* param = get_gost_engine_param(GOST_PARAM_CRYPT_PARAMS);
        if (param == nullptr || *param == '\0') {
            return gost_cipher_info_by_nid(NID_id_Gost28147_89_CryptoPro_A_ParamSet);
        }
        nid = OBJ_txt2nid(param);
        if (nid == NID_undef) {
            GOSTerr(0, GOST_R_INVALID_CIPHER_PARAM_OID);
            return nullptr;
        }
    }
    const gost_cipher_info* row = gost_cipher_info_by_nid(nid);
    if (row == nullptr) {
        GOSTerr(0, GOST_R_INVALID_CIPHER_PARAMS);
    }
    return row;
}

// The expanded tables in c are what every block operation below reads, so this must run before
// encrypting, decrypting or MACing with c.
void gost_init(gost_ctx* c, const Gost89Sbox* sbox) {
    tv_crypt::block::gost89ExpandSbox(*sbox, &c->tables);
}

void gost_key(gost_ctx* c, const unsigned char key[32]) {
    tv_crypt::block::gost89LoadKey(key, false, c->key);
}

void gost_enc_block(const gost_ctx* c, const unsigned char in[8], unsigned char out[8]) {
    tv_crypt::block::gost89EncryptBlock(c->tables, c->key, false, in, out);
}

void gost_dec_block(const gost_ctx* c, const unsigned char in[8], unsigned char out[8]) {
    tv_crypt::block::gost89DecryptBlock(c->tables, c->key, false, in, out);
}

// XORs the block into the state, then runs two passes over key words 0..7 in pairs: sixteen
// rounds, with no final swap of the halves. The halves are read and stored little-endian.
void gost_mac_block(const gost_ctx* c, unsigned char state[8], const unsigned char block[8]) {
    uint32_t n1 = le32(state) ^ le32(block);
    uint32_t n2 = le32(state + 4) ^ le32(block + 4);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 8; i += 2) {
            n2 ^= tv_crypt::block::gost89F(c->tables, n1 + c->key[i]);
            n1 ^= tv_crypt::block::gost89F(c->tables, n2 + c->key[i + 1]);
        }
    }
    putLe32(state, n1);
    putLe32(state + 4, n2);
}

// The new key is the decryption of the 32-byte constant under the current key, one 8-byte block at
// a time. It is loaded before the IV is encrypted, so the IV is encrypted under the new key.
void cryptopro_key_meshing(gost_ctx* c, unsigned char* iv) {
    unsigned char newKey[32];
    for (int i = 0; i < 32; i += 8) {
        gost_dec_block(c, kMeshingConstant + i, newKey + i);
    }
    gost_key(c, newKey);
    OPENSSL_cleanse(newKey, sizeof newKey);
    if (iv != nullptr) {
        unsigned char encrypted[8];
        gost_enc_block(c, iv, encrypted);
        std::memcpy(iv, encrypted, 8);
    }
}

void gost_clear(gost_ctx* c) {
    OPENSSL_cleanse(c->key, sizeof c->key);
}

// Eight rounds, one per UKM byte. Bit j of ukm[i] adds key word j to s1 if set, to s2 if clear,
// mod 2^32. For example, ukm[i] = 0x01 gives s1 = word 0 and s2 = words 1..7. (s1, s2) is then the
// IV for CFB-encrypting the 32-byte key under itself.
void keyDiversifyCryptoPro(gost_ctx* c, const unsigned char kek[32], const unsigned char ukm[8],
                           unsigned char out[32]) {
    std::memcpy(out, kek, 32);
    for (int i = 0; i < 8; ++i) {
        uint32_t s1 = 0, s2 = 0;
        for (int j = 0; j < 8; ++j) {
            const uint32_t k = le32(out + 4 * j);
            if ((ukm[i] >> j) & 1) {
                s1 += k;
            } else {
                s2 += k;
            }
        }
        unsigned char iv[8];
        putLe32(iv, s1);
        putLe32(iv + 4, s2);
        // The key is loaded from `out` before the CFB loop overwrites it. Each ciphertext block
        // becomes the next IV.
        gost_key(c, out);
        // CFB encryption of the key with that IV, one block at a time.
        for (int block = 0; block < 4; ++block) {
            unsigned char gamma[8];
            gost_enc_block(c, iv, gamma);
            for (int b = 0; b < 8; ++b) {
                out[8 * block + b] ^= gamma[b];
                iv[b] = out[8 * block + b];
            }
        }
    }
}

// The output holds 44 bytes: the 8-byte UKM, then the CEK encrypted block by block under the
// diversified key, then the first 4 bytes of a MAC. The MAC chains over the four CEK blocks
// starting from the UKM. Always returns 1.
int keyWrapCryptoPro(gost_ctx* c, const unsigned char kek[32], const unsigned char ukm[8],
                     const unsigned char cek[32], unsigned char wrapped[44]) {
    unsigned char kekUkm[32];
    keyDiversifyCryptoPro(c, kek, ukm, kekUkm);
    gost_key(c, kekUkm);
    OPENSSL_cleanse(kekUkm, sizeof kekUkm);
    std::memcpy(wrapped, ukm, 8);
    for (int i = 0; i < 32; i += 8) {
        gost_enc_block(c, cek + i, wrapped + 8 + i);
    }
    unsigned char mac[8];
    std::memcpy(mac, ukm, 8);
    for (int i = 0; i < 32; i += 8) {
        gost_mac_block(c, mac, cek + i);
    }
    std::memcpy(wrapped + 40, mac, 4);
    return 1;
}

// The UKM is the first 8 bytes of `wrapped`. On a MAC mismatch, the decrypted CEK is wiped and 0
// returned. CRYPTO_memcmp takes the same time however many bytes match.
int keyUnwrapCryptoPro(gost_ctx* c, const unsigned char kek[32], const unsigned char wrapped[44],
                       unsigned char cek[32]) {
    unsigned char kekUkm[32];
    keyDiversifyCryptoPro(c, kek, wrapped, kekUkm);
    gost_key(c, kekUkm);
    OPENSSL_cleanse(kekUkm, sizeof kekUkm);
    for (int i = 0; i < 32; i += 8) {
        gost_dec_block(c, wrapped + 8 + i, cek + i);
    }
    unsigned char mac[8];
    std::memcpy(mac, wrapped, 8);
    for (int i = 0; i < 32; i += 8) {
        gost_mac_block(c, mac, cek + i);
    }
    if (CRYPTO_memcmp(mac, wrapped + 40, 4) != 0) {
        OPENSSL_cleanse(cek, 32);
        return 0;
    }
    return 1;
}
