// Block transforms of GOST 28147-89 / Magma and Kuznyechik, plain and with masked round keys.
// The cipher objects of tv_crypt run on these; private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gost89_sbox.h"

namespace tv_crypt {
namespace block {

// ---- GOST 28147-89 and Magma -------------------------------------------------------------------

// The S-box set of a GOST 28147-89 cipher identifier (16..21, Magma 32 takes 16's); NULL if none.
const Gost89Sbox* gost89SboxFor(int algorithm);

// An S-box's round tables (gost89RoundTables), and beside them the same tables indexed by the
// complemented byte, for the rounds that work on the complemented half.
struct Gost89Tables {
    uint32_t t[2][4][256];
};
void gost89ExpandSbox(const Gost89Sbox& sbox, Gost89Tables* tables);
// The expanded tables of a GOST 28147-89 cipher identifier (16..21, Magma 32), made once and
// shared by every cipher object; NULL if none.
const Gost89Tables* gost89TablesFor(int algorithm);

inline uint32_t gost89F(const Gost89Tables& tb, uint32_t x) {
    return tb.t[0][0][x & 0xff] ^ tb.t[0][1][(x >> 8) & 0xff] ^ tb.t[0][2][(x >> 16) & 0xff] ^
           tb.t[0][3][x >> 24];
}

// Plain 32-round encryption/decryption of the halves (n1 the half fed to the round function
// first) with the eight key words. Key and block byte order is the caller's business.
void gost89EncryptWords(const Gost89Tables& tb, const uint32_t key[8], uint32_t& n1, uint32_t& n2);
void gost89DecryptWords(const Gost89Tables& tb, const uint32_t key[8], uint32_t& n1, uint32_t& n2);
// Byte-level forms: GOST 28147-89 (little-endian words) and Magma (big-endian, RFC 8891).
void gost89LoadKey(const uint8_t key[32], bool magma, uint32_t words[8]);
void gost89EncryptBlock(const Gost89Tables& tb, const uint32_t key[8], bool magma,
                        const uint8_t in[8], uint8_t out[8]);
void gost89DecryptBlock(const Gost89Tables& tb, const uint32_t key[8], bool magma,
                        const uint8_t in[8], uint8_t out[8]);

// Masked key: each key word k is held as A = ~k - m and B = k - m' with random masks m, m';
// every round picks one of the two forms by a random selector bit. Per round r (the 32-round
// order of key words) the chosen share u, its mask w and the selector s (0 or ~0) are stored,
// so that x + k = ((x ^ s) + u + w) ^ s without ever forming k. The final complement is folded
// into the choice of table set, t[r]. The rounds hold each half XORed with the selector of the
// round that reads it next; d[r] moves the half that round r writes from the selector of round
// r-1 to that of round r+1 (both neighbours, so one array serves either direction; selectors
// outside 0..31 count as 0).
struct Gost89MaskedKey {
    uint32_t a[8];
    uint32_t b[8];
    uint32_t m[8];
    uint32_t mp[8];
    uint32_t selector;
    uint32_t u[32];
    uint32_t w[32];
    uint32_t s[32];
    uint32_t d[32];
    const uint32_t (*t[32])[256];
};
// Mask material per key setup: 4 selector bytes and 64 bytes of masks.
constexpr size_t kGost89MaskBytes = 68;
void gost89SetMaskedKey(Gost89MaskedKey* mk, const Gost89Tables& tb, const uint8_t key[32],
                        bool magma, const uint8_t masks[68]);
// Wipes a masked key, leaving its table pointers valid.
void gost89WipeMaskedKey(Gost89MaskedKey* mk, const Gost89Tables& tb);
// The 32-round cipher and the 16-round imitovstavka function on words.
void gost89MaskedEncryptWords(const Gost89MaskedKey& mk, uint32_t& n1, uint32_t& n2);
// Two independent blocks at once (counter and ECB modes), for throughput.
void gost89MaskedEncryptWords2(const Gost89MaskedKey& mk, uint32_t& a1, uint32_t& a2, uint32_t& b1,
                               uint32_t& b2);
void gost89MaskedDecryptWords(const Gost89MaskedKey& mk, uint32_t& n1, uint32_t& n2);
// Four independent blocks at once (the 32 bytes of CryptoPro key meshing).
void gost89MaskedDecryptWords4(const Gost89MaskedKey& mk, uint32_t n1[4], uint32_t n2[4]);
void gost89MaskedImitWords(const Gost89MaskedKey& mk, uint32_t& n1, uint32_t& n2);
// Serial chains over whole blocks with the halves kept in registers from block to block; `reg`
// (8 bytes, the cipher's byte order) is the running value, read at the start and written back.
// The imitovstavka chain: XOR each block into the value, then the 16-round function.
void gost89MaskedImitBlocks(const Gost89MaskedKey& mk, uint8_t reg[8], const uint8_t* in,
                            size_t blocks);
// CBC-MAC (the body of OMAC): XOR each block into the value, then encrypt it.
void gost89MaskedCbcMacBlocks(const Gost89MaskedKey& mk, bool magma, uint8_t reg[8],
                              const uint8_t* in, size_t blocks);
// CFB with full-block segments: `reg` is the last ciphertext block.
void gost89MaskedCfbBlocks(const Gost89MaskedKey& mk, bool magma, bool encrypt, uint8_t reg[8],
                           const uint8_t* in, uint8_t* out, size_t blocks);

// ---- Kuznyechik --------------------------------------------------------------------------------

// Plain round keys (ten of 16 bytes).
struct KuzKey {
    uint64_t enc[10][2];
    uint64_t dec[10][2];  // L^-1 of the round keys, for the table-driven decryption
};
void kuzSetKey(KuzKey* key, const uint8_t raw[32]);
void kuzEncrypt(const KuzKey& key, const uint8_t in[16], uint8_t out[16]);
void kuzDecrypt(const KuzKey& key, const uint8_t in[16], uint8_t out[16]);

// Masked round keys: every round key K is held as K ^ M and M; both are XORed into the state in
// turn, so K never exists. The decryption keys are the images under L^-1 of both shares.
struct KuzMaskedKey {
    uint64_t encA[10][2];
    uint64_t encB[10][2];
    uint64_t decA[10][2];
    uint64_t decB[10][2];
};
// Mask material per key setup: 160 bytes for the round-key masks, 128 for the derivation.
constexpr size_t kKuzMaskBytes = 288;
void kuzSetMaskedKey(KuzMaskedKey* mk, const uint8_t raw[32], const uint8_t masks[288]);
void kuzMaskedEncrypt(const KuzMaskedKey& mk, const uint8_t in[16], uint8_t out[16]);
void kuzMaskedDecrypt(const KuzMaskedKey& mk, const uint8_t in[16], uint8_t out[16]);

}  // namespace block
}  // namespace tv_crypt
