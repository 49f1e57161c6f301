// GOST 28147-89 and Magma block transforms: S-box sets, expanded tables, plain and masked rounds.
#include <cstring>

#include "../context.h"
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

// id-Gost28147-89-TestParamSet (RFC 4357, as libgcrypt carries it): a set of its own, not GOST R
// 34.11-94's test S-box.
const Gost89Sbox kSboxTest = {
    {4, 2, 15, 5, 9, 1, 0, 8, 14, 3, 11, 12, 13, 7, 10, 6},
    {12, 9, 15, 14, 8, 1, 3, 10, 2, 7, 4, 13, 6, 0, 11, 5},
    {13, 8, 14, 12, 7, 3, 9, 10, 1, 5, 2, 4, 6, 15, 0, 11},
    {14, 9, 11, 2, 5, 15, 7, 1, 0, 13, 12, 6, 10, 4, 3, 8},
    {3, 14, 5, 9, 6, 8, 0, 13, 10, 11, 7, 12, 2, 1, 15, 4},
    {8, 15, 6, 11, 1, 9, 12, 5, 13, 3, 7, 10, 0, 14, 2, 4},
    {9, 11, 12, 0, 3, 6, 7, 5, 4, 8, 14, 15, 1, 10, 2, 13},
    {12, 6, 5, 2, 11, 0, 9, 13, 3, 14, 7, 10, 15, 4, 1, 8},
};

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

// A held half moved to its next selector before the round output arrives (so the move costs no
// latency); the asm keeps the compiler from merging it into the output's XOR.
inline uint32_t reselect(uint32_t half, uint32_t change) {
    uint32_t v = half ^ change;
    __asm__("" : "+r"(v));
    return v;
}

// The key as the rounds of one block see it: the asm stops the compiler from hoisting the round
// keys out of a loop over blocks into stack copies, so each round reads them as memory operands.
inline const Gost89MaskedKey& perBlock(const Gost89MaskedKey& mk) {
    const Gost89MaskedKey* p = &mk;
    __asm__("" : "+r"(p));
    return *p;
}

// Masked rounds. Round r's function input is y = (x ^ s) + u + w, which is x + k, or its
// complement when s is all ones, in which case the round's table set (complemented index) gives
// f(x + k). The empty asm keeps the compiler from adding u and w first, which would form the key
// word.
inline uint32_t maskedInput(const Gost89MaskedKey& mk, int r, uint32_t xs) {
    uint32_t y = xs + mk.u[r];
    __asm__("" : "+r"(y));
    return y + mk.w[r];
}

// Output bits of tables 0 and 1 (input bytes 0 and 1 after the 11-bit rotation, as
// gost89ExpandSbox lays them out from 4-bit S-box entries); tables 2 and 3 fill the rest.
constexpr uint32_t kGost89LowTables = 0x07fff800u;

// Round r on its function input y, with `held` already moved to the selector of round n, the
// round that reads the output next; returns the output and sets yn to round n's function input.
// The output's two table pairs fill disjoint bits, so the held half is split between them and
// each pair takes one of round n's two key additions as it arrives: the mask addition runs beside
// the share's instead of after it. The asm keeps the compiler from adding u and w first (which
// would form the key word) or from chaining the pairs.
inline uint32_t maskedRoundInto(const Gost89MaskedKey& mk, int r, uint32_t y, uint32_t held, int n,
                                uint32_t& yn) {
    const uint32_t(*t)[256] = mk.t[r];
    uint32_t heldLow = held & kGost89LowTables;
    uint32_t heldHigh = held ^ heldLow;
    __asm__("" : "+r"(heldLow), "+r"(heldHigh));
    uint32_t low = heldLow ^ t[0][y & 0xff] ^ t[1][(y >> 8) & 0xff];
    uint32_t high = heldHigh ^ t[3][y >> 24] ^ t[2][(y >> 16) & 0xff];
    __asm__("" : "+r"(low), "+r"(high));
    uint32_t lowU = low + mk.u[n];
    uint32_t highW = high + mk.w[n];
    __asm__("" : "+r"(lowU), "+r"(highW));
    yn = lowU + highW;
    return low | high;
}

// The last round of a run on its function input y: `held` ^ f(y), with `held` (the other half,
// already moved to its next selector) XORed into the two fast look-ups (bytes 0 and 1) and the
// slow pair (bytes 2 and 3, whose index takes a shift and a zero-extension) joined last; the asm
// keeps the compiler from chaining the five terms one after another.
inline uint32_t maskedRoundLast(const Gost89MaskedKey& mk, int r, uint32_t y, uint32_t held) {
    const uint32_t(*t)[256] = mk.t[r];
    uint32_t fast = held ^ t[0][y & 0xff] ^ t[1][(y >> 8) & 0xff];
    uint32_t slow = t[2][(y >> 16) & 0xff] ^ t[3][y >> 24];
    __asm__("" : "+r"(fast), "+r"(slow));
    return fast ^ slow;
}

// Runs Count rounds (forwards from round 0, or backwards from round 31) on the halves a (read
// first) and b, which come and go unmasked. Each half is held XORed with the selector of the
// round that reads it next, so a round needs no selector of its own on the serial path.
template <int Count, bool Reverse>
inline void maskedRounds(const Gost89MaskedKey& mk, uint32_t& a, uint32_t& b) {
    constexpr int first = Reverse ? 31 : 0;
    constexpr int step = Reverse ? -1 : 1;
    uint32_t x = a ^ mk.s[first];  // the half the next round reads
    uint32_t y = b;                // round -1 does not exist: its selector counts as 0
    uint32_t in = maskedInput(mk, first, x);
#pragma GCC unroll 32
    for (int j = 0; j + 1 < Count; ++j) {
        const int r = first + step * j;
        const uint32_t out = maskedRoundInto(mk, r, in, reselect(y, mk.d[r]), r + step, in);
        y = x;
        x = out;
    }
    // A 16-round run ends before round 16, whose selector d[15] would take in.
    constexpr int last = first + step * (Count - 1);
    const uint32_t change = Count != 32 ? mk.s[last - step] : mk.d[last];
    a = maskedRoundLast(mk, last, in, reselect(y, change));
    // x was last moved to the selector of the final round, which read it.
    b = x ^ mk.s[last];
}

// The interleaved forms below keep the round that adds its key after the output is whole: it has
// fewer operations, and the form above measured no faster with two or four chains side by side.
inline uint32_t maskedRound(const Gost89MaskedKey& mk, int r, uint32_t xs, uint32_t held) {
    return maskedRoundLast(mk, r, maskedInput(mk, r, xs), held);
}

// Two independent blocks through the 32 forward rounds, interleaved.
inline void maskedRounds2(const Gost89MaskedKey& mk, uint32_t& a, uint32_t& b, uint32_t& c,
                          uint32_t& d) {
    uint32_t x1 = a ^ mk.s[0];
    uint32_t y1 = b;
    uint32_t x2 = c ^ mk.s[0];
    uint32_t y2 = d;
#pragma GCC unroll 32
    for (int r = 0; r < 32; r += 2) {
        y1 = maskedRound(mk, r, x1, reselect(y1, mk.d[r]));
        y2 = maskedRound(mk, r, x2, reselect(y2, mk.d[r]));
        x1 = maskedRound(mk, r + 1, y1, reselect(x1, mk.d[r + 1]));
        x2 = maskedRound(mk, r + 1, y2, reselect(x2, mk.d[r + 1]));
    }
    a = x1;
    b = y1 ^ mk.s[31];
    c = x2;
    d = y2 ^ mk.s[31];
}

// Four independent blocks through the 32 backward rounds, interleaved (the meshing key).
inline void maskedDecrypt4(const Gost89MaskedKey& mk, uint32_t a[4], uint32_t b[4]) {
    uint32_t x[4];
    uint32_t y[4];
    for (int i = 0; i < 4; ++i) {
        x[i] = a[i] ^ mk.s[31];
        y[i] = b[i];
    }
#pragma GCC unroll 32
    for (int r = 31; r > 0; r -= 2) {
        for (int i = 0; i < 4; ++i) {
            y[i] = maskedRound(mk, r, x[i], reselect(y[i], mk.d[r]));
        }
        for (int i = 0; i < 4; ++i) {
            x[i] = maskedRound(mk, r - 1, y[i], reselect(x[i], mk.d[r - 1]));
        }
    }
    for (int i = 0; i < 4; ++i) {
        a[i] = x[i];
        b[i] = y[i] ^ mk.s[0];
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
            return &kSboxTest;
        default:
            return nullptr;
    }
}

const Gost89Tables* gost89TablesFor(int algorithm) {
    const Gost89Sbox* sbox = gost89SboxFor(algorithm);
    if (sbox == nullptr) {
        return nullptr;
    }
    struct Expanded {
        explicit Expanded(int id) { gost89ExpandSbox(*gost89SboxFor(id), &tables); }
        Gost89Tables tables;
    };
    // One set per S-box (Magma shares param Z's), made on first use in static storage: a heap
    // block would be lost (and reported by leak checkers) each time the library is unloaded.
    static const Expanded z(16);
    static const Expanded a(17);
    static const Expanded b(18);
    static const Expanded c(19);
    static const Expanded d(20);
    static const Expanded test(21);
    switch (algorithm) {
        case 17:
            return &a.tables;
        case 18:
            return &b.tables;
        case 19:
            return &c.tables;
        case 20:
            return &d.tables;
        case 21:
            return &test.tables;
        default:
            return &z.tables;
    }
}

void gost89ExpandSbox(const Gost89Sbox& sbox, Gost89Tables* tables) {
    const Gost89RoundTables plain = gost89RoundTables(sbox);
    for (unsigned j = 0; j < 4; ++j) {
        for (unsigned b = 0; b < 256; ++b) {
            tables->t[0][j][b] = plain.t[j][b];
            tables->t[1][j][b] = plain.t[j][b ^ 0xff];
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

void gost89WipeMaskedKey(Gost89MaskedKey* mk, const Gost89Tables& tb) {
    wipe(mk, sizeof *mk);
    for (int r = 0; r < 32; ++r) {
        mk->t[r] = tb.t[0];
    }
}

void gost89SetMaskedKey(Gost89MaskedKey* mk, const Gost89Tables& tb, const uint8_t key[32],
                        bool magma, const uint8_t masks[68]) {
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
        mk->t[r] = tb.t[inverted ? 1 : 0];
    }
    for (int r = 0; r < 32; ++r) {
        mk->d[r] = (r > 0 ? mk->s[r - 1] : 0) ^ (r < 31 ? mk->s[r + 1] : 0);
    }
}

void gost89MaskedEncryptWords(const Gost89MaskedKey& mk, uint32_t& n1, uint32_t& n2) {
    uint32_t a = n1;
    uint32_t b = n2;
    maskedRounds<32, false>(mk, a, b);
    n1 = b;
    n2 = a;
}

void gost89MaskedEncryptWords2(const Gost89MaskedKey& mk, uint32_t& a1, uint32_t& a2, uint32_t& b1,
                               uint32_t& b2) {
    uint32_t a = a1;
    uint32_t b = a2;
    uint32_t c = b1;
    uint32_t d = b2;
    maskedRounds2(mk, a, b, c, d);
    a1 = b;
    a2 = a;
    b1 = d;
    b2 = c;
}

void gost89MaskedDecryptWords(const Gost89MaskedKey& mk, uint32_t& n1, uint32_t& n2) {
    // Decryption runs the encryption's rounds backwards: round r uses the key word of round 31-r.
    uint32_t a = n1;
    uint32_t b = n2;
    maskedRounds<32, true>(mk, a, b);
    n1 = b;
    n2 = a;
}

void gost89MaskedDecryptWords4(const Gost89MaskedKey& mk, uint32_t n1[4], uint32_t n2[4]) {
    uint32_t a[4];
    uint32_t b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = n1[i];
        b[i] = n2[i];
    }
    maskedDecrypt4(mk, a, b);
    for (int i = 0; i < 4; ++i) {
        n1[i] = b[i];
        n2[i] = a[i];
    }
}

void gost89MaskedImitWords(const Gost89MaskedKey& mk, uint32_t& n1, uint32_t& n2) {
    // Rounds 0..15 use K0..K7 twice.
    uint32_t a = n1;
    uint32_t b = n2;
    maskedRounds<16, false>(mk, a, b);
    n1 = a;
    n2 = b;
}

namespace {

// A block as the two halves in round order: GOST 28147-89 little-endian words, Magma big-endian
// words with the second one first.
template <bool Magma>
inline void loadHalves(const uint8_t* p, uint32_t& n1, uint32_t& n2) {
    if (Magma) {
        n1 = load32be(p + 4);
        n2 = load32be(p);
    } else {
        std::memcpy(&n1, p, 4);
        std::memcpy(&n2, p + 4, 4);
    }
}

template <bool Magma>
inline void storeHalves(uint8_t* p, uint32_t n1, uint32_t n2) {
    if (Magma) {
        store32be(p + 4, n1);
        store32be(p, n2);
    } else {
        std::memcpy(p, &n1, 4);
        std::memcpy(p + 4, &n2, 4);
    }
}

inline void maskedEncrypt(const Gost89MaskedKey& mk, uint32_t& n1, uint32_t& n2) {
    uint32_t a = n1;
    uint32_t b = n2;
    maskedRounds<32, false>(mk, a, b);
    n1 = b;
    n2 = a;
}

template <bool Magma>
void cbcMacBlocks(const Gost89MaskedKey& mk, uint8_t reg[8], const uint8_t* in, size_t blocks) {
    uint32_t n1;
    uint32_t n2;
    loadHalves<Magma>(reg, n1, n2);
    for (size_t i = 0; i < blocks; ++i, in += 8) {
        uint32_t d1;
        uint32_t d2;
        loadHalves<Magma>(in, d1, d2);
        n1 ^= d1;
        n2 ^= d2;
        maskedEncrypt(perBlock(mk), n1, n2);
    }
    storeHalves<Magma>(reg, n1, n2);
}

template <bool Magma, bool Encrypt>
void cfbBlocks(const Gost89MaskedKey& mk, uint8_t reg[8], const uint8_t* in, uint8_t* out,
               size_t blocks) {
    uint32_t n1;
    uint32_t n2;
    loadHalves<Magma>(reg, n1, n2);
    for (size_t i = 0; i < blocks; ++i, in += 8, out += 8) {
        maskedEncrypt(perBlock(mk), n1, n2);
        uint32_t d1;
        uint32_t d2;
        loadHalves<Magma>(in, d1, d2);
        storeHalves<Magma>(out, n1 ^ d1, n2 ^ d2);
        // The next register is the ciphertext: our output when encrypting, the input otherwise.
        n1 = Encrypt ? n1 ^ d1 : d1;
        n2 = Encrypt ? n2 ^ d2 : d2;
    }
    storeHalves<Magma>(reg, n1, n2);
}

}  // namespace

void gost89MaskedImitBlocks(const Gost89MaskedKey& mk, uint8_t reg[8], const uint8_t* in,
                            size_t blocks) {
    if (blocks == 0) {
        return;
    }
    uint32_t a;
    uint32_t b;
    loadHalves<false>(reg, a, b);
    uint32_t d1;
    uint32_t d2;
    loadHalves<false>(in, d1, d2);
    // The halves stay masked from block to block: the next block's data and the selector changes
    // at the seam ride on the moves that happen anyway, off the serial path.
    uint32_t x = a ^ d1 ^ mk.s[0];
    uint32_t y = b;
    uint32_t carry = d2;  // what y takes in besides d[0] at the first round of a block
    uint32_t fin = maskedInput(mk, 0, x);  // the function input of the next round
    for (;;) {
        in += 8;
        --blocks;
        const Gost89MaskedKey& k = perBlock(mk);
        uint32_t out = maskedRoundInto(k, 0, fin, reselect(y, k.d[0] ^ carry), 1, fin);
        y = x;
        x = out;
#pragma GCC unroll 16
        for (int r = 1; r < 15; ++r) {
            out = maskedRoundInto(k, r, fin, reselect(y, k.d[r]), r + 1, fin);
            y = x;
            x = out;
        }
        // x, which round 15 reads, is held with s[15].
        if (blocks == 0) {
            out = maskedRoundLast(k, 15, fin, reselect(y, k.s[14]));
            y = x ^ k.s[15];
            x = out;
            break;
        }
        loadHalves<false>(in, d1, d2);
        out = maskedRoundInto(k, 15, fin, reselect(y, k.s[14] ^ d1 ^ k.s[0]), 0, fin);
        y = x;
        x = out;
        carry = k.s[15] ^ d2;
    }
    storeHalves<false>(reg, x, y);
}

void gost89MaskedCbcMacBlocks(const Gost89MaskedKey& mk, bool magma, uint8_t reg[8],
                              const uint8_t* in, size_t blocks) {
    if (magma) {
        cbcMacBlocks<true>(mk, reg, in, blocks);
    } else {
        cbcMacBlocks<false>(mk, reg, in, blocks);
    }
}

void gost89MaskedCfbBlocks(const Gost89MaskedKey& mk, bool magma, bool encrypt, uint8_t reg[8],
                           const uint8_t* in, uint8_t* out, size_t blocks) {
    if (magma) {
        encrypt ? cfbBlocks<true, true>(mk, reg, in, out, blocks)
                : cfbBlocks<true, false>(mk, reg, in, out, blocks);
    } else {
        encrypt ? cfbBlocks<false, true>(mk, reg, in, out, blocks)
                : cfbBlocks<false, false>(mk, reg, in, out, blocks);
    }
}

}  // namespace block
}  // namespace tv_crypt
