// GOST 28147-89 and Magma block transforms: S-box sets, expanded tables, plain and masked rounds.
#include <cstring>

#include "../context.h"
#include "../hash/gost94.h"
#include "block.h"

namespace tv_crypt {
namespace block {

namespace {

// id-tc26-gost-28147-param-Z (also Magma's S-box).
const Gost89Sbox kSboxZ = {
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
};

// id-Gost28147-89-CryptoPro-A-ParamSet.
const Gost89Sbox kSboxA = {
    {9, 6, 3, 2, 8, 11, 1, 7, 10, 4, 14, 15, 12, 0, 13, 5},
    {3, 7, 14, 9, 8, 10, 15, 0, 5, 2, 6, 12, 11, 4, 13, 1},
    {14, 4, 6, 2, 11, 3, 13, 8, 12, 15, 5, 10, 0, 7, 1, 9},
    {14, 7, 10, 12, 13, 1, 3, 9, 0, 2, 11, 4, 15, 8, 5, 6},
    {11, 5, 1, 9, 8, 13, 15, 0, 14, 4, 2, 3, 12, 7, 10, 6},
    {3, 10, 13, 12, 1, 2, 0, 11, 7, 5, 9, 4, 8, 15, 14, 6},
    {1, 13, 2, 9, 7, 10, 6, 0, 8, 12, 4, 5, 15, 3, 11, 14},
    {11, 10, 15, 5, 0, 12, 14, 8, 6, 2, 3, 9, 1, 7, 13, 4},
};

// id-Gost28147-89-CryptoPro-B-ParamSet.
const Gost89Sbox kSboxB = {
    {8, 4, 11, 1, 3, 5, 0, 9, 2, 14, 10, 12, 13, 6, 7, 15},
    {0, 1, 2, 10, 4, 13, 5, 12, 9, 7, 3, 15, 11, 8, 6, 14},
    {14, 12, 0, 10, 9, 2, 13, 11, 7, 5, 8, 15, 3, 6, 1, 4},
    {7, 5, 0, 13, 11, 6, 1, 2, 3, 10, 12, 15, 4, 14, 9, 8},
    {2, 7, 12, 15, 9, 5, 10, 11, 1, 4, 0, 13, 6, 8, 14, 3},
    {8, 3, 2, 6, 4, 13, 14, 11, 12, 1, 7, 15, 10, 0, 9, 5},
    {5, 2, 10, 11, 9, 1, 12, 3, 7, 4, 13, 0, 6, 15, 8, 14},
    {0, 4, 11, 14, 8, 3, 7, 1, 10, 2, 9, 6, 15, 13, 5, 12},
};

// id-Gost28147-89-CryptoPro-C-ParamSet.
const Gost89Sbox kSboxC = {
    {1, 11, 12, 2, 9, 13, 0, 15, 4, 5, 8, 14, 10, 7, 6, 3},
    {0, 1, 7, 13, 11, 4, 5, 2, 8, 14, 15, 12, 9, 10, 6, 3},
    {8, 2, 5, 0, 4, 9, 15, 10, 3, 7, 12, 13, 6, 14, 1, 11},
    {3, 6, 0, 1, 5, 13, 10, 8, 11, 2, 9, 7, 14, 15, 12, 4},
    {8, 13, 11, 0, 4, 5, 1, 2, 9, 3, 12, 14, 6, 15, 10, 7},
    {12, 9, 11, 1, 8, 14, 2, 4, 7, 3, 6, 5, 10, 0, 15, 13},
    {10, 9, 6, 8, 13, 14, 2, 0, 15, 3, 5, 11, 4, 1, 12, 7},
    {7, 4, 0, 5, 10, 2, 15, 14, 12, 6, 1, 11, 13, 9, 3, 8},
};

// id-Gost28147-89-CryptoPro-D-ParamSet (the RFC 4357 set, as libgcrypt and GnuTLS carry it).
const Gost89Sbox kSboxD = {
    {15, 12, 2, 10, 6, 4, 5, 0, 7, 9, 14, 13, 1, 11, 8, 3},
    {11, 6, 3, 4, 12, 15, 14, 2, 7, 13, 8, 0, 5, 10, 9, 1},
    {1, 12, 11, 0, 15, 14, 6, 5, 10, 13, 4, 8, 9, 3, 7, 2},
    {1, 5, 14, 12, 10, 7, 0, 13, 6, 2, 11, 4, 9, 3, 15, 8},
    {0, 12, 8, 9, 13, 2, 10, 11, 7, 3, 6, 5, 4, 14, 15, 1},
    {8, 0, 15, 3, 2, 5, 14, 11, 1, 10, 4, 7, 12, 9, 13, 6},
    {3, 0, 6, 15, 1, 14, 9, 2, 13, 8, 12, 4, 11, 10, 5, 7},
    {1, 10, 6, 8, 15, 11, 0, 4, 12, 3, 5, 9, 7, 13, 2, 14},
};

inline uint32_t rol32(uint32_t x, unsigned r) {
    return (x << r) | (x >> (32 - r));
}

inline uint32_t load32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load32be(const uint8_t* p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline void store32le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void store32be(uint8_t* p, uint32_t v) {
    p[3] = uint8_t(v);
    p[2] = uint8_t(v >> 8);
    p[1] = uint8_t(v >> 16);
    p[0] = uint8_t(v >> 24);
}

// Key word index of round r (0..31) for encryption: K0..K7 three times, then K7..K0.
constexpr int encIndex(int r) {
    return r < 24 ? r % 8 : 31 - r;
}

// Masked rounds. Round r computes y = (x ^ s) + u + w, which is x + k, or its complement when
// s is all ones, in which case the complemented table set gives f(x + k). The empty asm keeps the
// compiler from adding u and w first, which would form the key word. The half is XORed with the
// next round's selector before the round function's output arrives, so the selector costs no
// latency.
inline uint32_t maskedLookup(const Gost89Tables& tb, const Gost89MaskedKey& mk, int r,
                             uint32_t xs) {
    uint32_t y = xs + mk.u[r];
    __asm__("" : "+r"(y));
    y += mk.w[r];
    const uint32_t(*t)[256] = tb.t[mk.s[r] & 1];
    return t[0][y & 0xff] ^ t[1][(y >> 8) & 0xff] ^ t[2][(y >> 16) & 0xff] ^ t[3][y >> 24];
}

// The half XOR the next selector, kept apart from the round output by the compiler.
inline uint32_t preSelect(uint32_t half, uint32_t selector) {
    uint32_t v = half ^ selector;
    __asm__("" : "+r"(v));
    return v;
}

// Runs rounds order[0..count) on the halves; returns them as the plain rounds leave them.
template <int Count, bool Reverse>
inline void maskedRounds(const Gost89Tables& tb, const Gost89MaskedKey& mk, uint32_t& a,
                         uint32_t& b) {
    constexpr int first = Reverse ? 31 : 0;
    constexpr int step = Reverse ? -1 : 1;
    uint32_t as = a ^ mk.s[first];
#pragma GCC unroll 16
    for (int i = 0; i < Count; i += 2) {
        const int r = first + step * i;
        const uint32_t f1 = maskedLookup(tb, mk, r, as);
        const uint32_t bs = preSelect(b, mk.s[r + step]) ^ f1;
        b ^= f1;
        const uint32_t f2 = maskedLookup(tb, mk, r + step, bs);
        const int next = i + 2 < Count ? r + 2 * step : r;
        as = preSelect(a, mk.s[next]) ^ f2;
        a ^= f2;
    }
}

template <int Count>
inline void maskedRounds2(const Gost89Tables& tb, const Gost89MaskedKey& mk, uint32_t& a,
                          uint32_t& b, uint32_t& c, uint32_t& d) {
    uint32_t as = a ^ mk.s[0];
    uint32_t cs = c ^ mk.s[0];
#pragma GCC unroll 16
    for (int r = 0; r < Count; r += 2) {
        const uint32_t f1 = maskedLookup(tb, mk, r, as);
        const uint32_t g1 = maskedLookup(tb, mk, r, cs);
        const uint32_t bs = preSelect(b, mk.s[r + 1]) ^ f1;
        const uint32_t ds = preSelect(d, mk.s[r + 1]) ^ g1;
        b ^= f1;
        d ^= g1;
        const uint32_t f2 = maskedLookup(tb, mk, r + 1, bs);
        const uint32_t g2 = maskedLookup(tb, mk, r + 1, ds);
        const int next = r + 2 < Count ? r + 2 : r;
        as = preSelect(a, mk.s[next]) ^ f2;
        cs = preSelect(c, mk.s[next]) ^ g2;
        a ^= f2;
        c ^= g2;
    }
}

}  // namespace

const Gost89Sbox* gost89SboxFor(int algorithm) {
    switch (algorithm) {
        case 16:
        case 32:
            return &kSboxZ;
        case 17:
            return &kSboxA;
        case 18:
            return &kSboxB;
        case 19:
            return &kSboxC;
        case 20:
            return &kSboxD;
        case 21:
            return &gost94::testSbox();
        default:
            return nullptr;
    }
}

void gost89ExpandSbox(const Gost89Sbox& sbox, Gost89Tables* tables) {
    for (unsigned b = 0; b < 256; ++b) {
        const unsigned lo = b & 15;
        const unsigned hi = b >> 4;
        for (unsigned j = 0; j < 4; ++j) {
            const uint32_t v = (uint32_t(sbox[2 * j][lo]) | uint32_t(sbox[2 * j + 1][hi]) << 4)
                               << (8 * j);
            tables->t[0][j][b] = rol32(v, 11);
        }
    }
    for (unsigned j = 0; j < 4; ++j) {
        for (unsigned b = 0; b < 256; ++b) {
            tables->t[1][j][b] = tables->t[0][j][b ^ 0xff];
        }
    }
}

void gost89EncryptWords(const Gost89Tables& tb, const uint32_t key[8], uint32_t& n1, uint32_t& n2) {
    uint32_t a = n1;
    uint32_t b = n2;
    for (int i = 0; i < 3; ++i) {
        b ^= gost89F(tb, a + key[0]);
        a ^= gost89F(tb, b + key[1]);
        b ^= gost89F(tb, a + key[2]);
        a ^= gost89F(tb, b + key[3]);
        b ^= gost89F(tb, a + key[4]);
        a ^= gost89F(tb, b + key[5]);
        b ^= gost89F(tb, a + key[6]);
        a ^= gost89F(tb, b + key[7]);
    }
    b ^= gost89F(tb, a + key[7]);
    a ^= gost89F(tb, b + key[6]);
    b ^= gost89F(tb, a + key[5]);
    a ^= gost89F(tb, b + key[4]);
    b ^= gost89F(tb, a + key[3]);
    a ^= gost89F(tb, b + key[2]);
    b ^= gost89F(tb, a + key[1]);
    a ^= gost89F(tb, b + key[0]);
    n1 = b;
    n2 = a;
}

void gost89DecryptWords(const Gost89Tables& tb, const uint32_t key[8], uint32_t& n1, uint32_t& n2) {
    uint32_t a = n1;
    uint32_t b = n2;
    b ^= gost89F(tb, a + key[0]);
    a ^= gost89F(tb, b + key[1]);
    b ^= gost89F(tb, a + key[2]);
    a ^= gost89F(tb, b + key[3]);
    b ^= gost89F(tb, a + key[4]);
    a ^= gost89F(tb, b + key[5]);
    b ^= gost89F(tb, a + key[6]);
    a ^= gost89F(tb, b + key[7]);
    for (int i = 0; i < 3; ++i) {
        b ^= gost89F(tb, a + key[7]);
        a ^= gost89F(tb, b + key[6]);
        b ^= gost89F(tb, a + key[5]);
        a ^= gost89F(tb, b + key[4]);
        b ^= gost89F(tb, a + key[3]);
        a ^= gost89F(tb, b + key[2]);
        b ^= gost89F(tb, a + key[1]);
        a ^= gost89F(tb, b + key[0]);
    }
    n1 = b;
    n2 = a;
}

void gost89LoadKey(const uint8_t key[32], bool magma, uint32_t words[8]) {
    for (int i = 0; i < 8; ++i) {
        words[i] = magma ? load32be(key + 4 * i) : load32le(key + 4 * i);
    }
}

void gost89EncryptBlock(const Gost89Tables& tb, const uint32_t key[8], bool magma,
                        const uint8_t in[8], uint8_t out[8]) {
    uint32_t n1 = magma ? load32be(in + 4) : load32le(in);
    uint32_t n2 = magma ? load32be(in) : load32le(in + 4);
    gost89EncryptWords(tb, key, n1, n2);
    if (magma) {
        store32be(out + 4, n1);
        store32be(out, n2);
    } else {
        store32le(out, n1);
        store32le(out + 4, n2);
    }
}

void gost89DecryptBlock(const Gost89Tables& tb, const uint32_t key[8], bool magma,
                        const uint8_t in[8], uint8_t out[8]) {
    uint32_t n1 = magma ? load32be(in + 4) : load32le(in);
    uint32_t n2 = magma ? load32be(in) : load32le(in + 4);
    gost89DecryptWords(tb, key, n1, n2);
    if (magma) {
        store32be(out + 4, n1);
        store32be(out, n2);
    } else {
        store32le(out, n1);
        store32le(out + 4, n2);
    }
}

void gost89SetMaskedKey(Gost89MaskedKey* mk, const uint8_t key[32], bool magma,
                        const uint8_t masks[68]) {
    mk->selector = load32le(masks);
    for (int i = 0; i < 8; ++i) {
        mk->m[i] = load32le(masks + 4 + 4 * i);
        mk->mp[i] = load32le(masks + 36 + 4 * i);
        // Each share is formed from the key bytes and one mask; the word k itself is only ever
        // combined with a mask in the same expression.
        const uint32_t k = magma ? load32be(key + 4 * i) : load32le(key + 4 * i);
        mk->a[i] = ~k - mk->m[i];
        mk->b[i] = k - mk->mp[i];
    }
    for (int r = 0; r < 32; ++r) {
        const int i = encIndex(r);
        const bool inverted = ((mk->selector >> r) & 1) != 0;
        mk->s[r] = inverted ? 0xffffffffu : 0u;
        mk->u[r] = inverted ? mk->a[i] : mk->b[i];
        mk->w[r] = inverted ? mk->m[i] + 1 : mk->mp[i];
    }
}

void gost89MaskedEncryptWords(const Gost89Tables& tb, const Gost89MaskedKey& mk, uint32_t& n1,
                              uint32_t& n2) {
    uint32_t a = n1;
    uint32_t b = n2;
    maskedRounds<32, false>(tb, mk, a, b);
    n1 = b;
    n2 = a;
}

void gost89MaskedEncryptWords2(const Gost89Tables& tb, const Gost89MaskedKey& mk, uint32_t& a1,
                               uint32_t& a2, uint32_t& b1, uint32_t& b2) {
    uint32_t a = a1;
    uint32_t b = a2;
    uint32_t c = b1;
    uint32_t d = b2;
    maskedRounds2<32>(tb, mk, a, b, c, d);
    a1 = b;
    a2 = a;
    b1 = d;
    b2 = c;
}

void gost89MaskedDecryptWords(const Gost89Tables& tb, const Gost89MaskedKey& mk, uint32_t& n1,
                              uint32_t& n2) {
    // Decryption runs the encryption's rounds backwards: round r uses the key word of round 31-r.
    uint32_t a = n1;
    uint32_t b = n2;
    maskedRounds<32, true>(tb, mk, a, b);
    n1 = b;
    n2 = a;
}

void gost89MaskedImitWords(const Gost89Tables& tb, const Gost89MaskedKey& mk, uint32_t& n1,
                           uint32_t& n2) {
    // Rounds 0..15 use K0..K7 twice.
    uint32_t a = n1;
    uint32_t b = n2;
    maskedRounds<16, false>(tb, mk, a, b);
    n1 = a;
    n2 = b;
}

}  // namespace block
}  // namespace tv_crypt
