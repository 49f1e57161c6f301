// GOST R 34.11-94: key generation, four GOST 28147-89 encryptions and the psi mixing per block.
// The S-box tables of both parameter sets are built at compile time.
#include "gost94.h"

#include <algorithm>
#include <cstring>

#include "block_buffer.h"
#include "endian.h"

namespace tv_crypt::gost94 {

namespace {

constexpr block::Gost89Sbox kCryptoProSbox = {
    {0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF},
    {0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8},
    {0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD},
    {0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3},
    {0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5},
    {0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3},
    {0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB},
    {0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC},
};

constexpr block::Gost89Sbox kTestSbox = {
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3},
    {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},
    {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},
    {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},
    {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},
};

constexpr SboxTables kCryptoProTables = block::gost89RoundTables(kCryptoProSbox);
constexpr SboxTables kTestTables = block::gost89RoundTables(kTestSbox);

// C_3 of the key generation (C_2 and C_4 are zero).
constexpr uint32_t kC3[8] = {0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff,
                             0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff};

inline uint32_t roundFn(const SboxTables& t, uint32_t x) {
    return t.t[0][x & 0xff] ^ t.t[1][(x >> 8) & 0xff] ^ t.t[2][(x >> 16) & 0xff] ^ t.t[3][x >> 24];
}

// One GOST 28147-89 round on each of the four blocks: n2 ^= f(n1 + key word).
#define TV_GOST94_ROUNDS(n1, n2, i)          \
    n2##0 ^= roundFn(t, n1##0 + keys[0][i]); \
    n2##1 ^= roundFn(t, n1##1 + keys[1][i]); \
    n2##2 ^= roundFn(t, n1##2 + keys[2][i]); \
    n2##3 ^= roundFn(t, n1##3 + keys[3][i])

// GOST 28147-89 encryption of the four 64-bit blocks of s, block j under keys[j]. The four are
// independent, so they run interleaved round by round for instruction-level parallelism.
inline void encrypt4(const SboxTables& t, const uint32_t keys[4][8], uint32_t s[8]) {
    uint32_t a0 = s[0], b0 = s[1], a1 = s[2], b1 = s[3];
    uint32_t a2 = s[4], b2 = s[5], a3 = s[6], b3 = s[7];
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < 8; i += 2) {
            TV_GOST94_ROUNDS(a, b, i);
            TV_GOST94_ROUNDS(b, a, i + 1);
        }
    }
    for (int i = 7; i > 0; i -= 2) {
        TV_GOST94_ROUNDS(a, b, i);
        TV_GOST94_ROUNDS(b, a, i - 1);
    }
    s[0] = b0, s[1] = a0, s[2] = b1, s[3] = a1;
    s[4] = b2, s[5] = a2, s[6] = b3, s[7] = a3;
}
#undef TV_GOST94_ROUNDS

// P: byte i + 4k of the key is byte 8i + k of w. Per half (k < 4, k >= 4) that is a 4x4 byte
// transpose of the words w[half], w[2 + half], w[4 + half], w[6 + half].
inline void permute(const uint32_t w[8], uint32_t key[8]) {
    for (int half = 0; half < 2; ++half) {
        const uint32_t a = w[half];
        const uint32_t b = w[2 + half];
        const uint32_t c = w[4 + half];
        const uint32_t d = w[6 + half];
        const uint32_t ab02 = (a & 0x00ff00ffU) | ((b << 8) & 0xff00ff00U);
        const uint32_t ab13 = ((a >> 8) & 0x00ff00ffU) | (b & 0xff00ff00U);
        const uint32_t cd02 = (c & 0x00ff00ffU) | ((d << 8) & 0xff00ff00U);
        const uint32_t cd13 = ((c >> 8) & 0x00ff00ffU) | (d & 0xff00ff00U);
        uint32_t* out = key + 4 * half;
        out[0] = (ab02 & 0xffffU) | (cd02 << 16);
        out[1] = (ab13 & 0xffffU) | (cd13 << 16);
        out[2] = (ab02 >> 16) | (cd02 & 0xffff0000U);
        out[3] = (ab13 >> 16) | (cd13 & 0xffff0000U);
    }
}

// A(y4 || y3 || y2 || y1) = (y1 ^ y2) || y4 || y3 || y2 on 64-bit halves.
inline void transformA(uint32_t y[8]) {
    const uint32_t lo = y[0] ^ y[2];
    const uint32_t hi = y[1] ^ y[3];
    y[0] = y[2];
    y[1] = y[3];
    y[2] = y[4];
    y[3] = y[5];
    y[4] = y[6];
    y[5] = y[7];
    y[6] = lo;
    y[7] = hi;
}

// psi^count over sixteen 16-bit words, least significant first.
template <int count>
inline void psi(uint16_t words[16]) {
    uint16_t w[16 + count];
    std::memcpy(w, words, 16 * sizeof(uint16_t));
    for (int i = 0; i < count; ++i) {
        w[16 + i] = w[i] ^ w[i + 1] ^ w[i + 2] ^ w[i + 3] ^ w[i + 12] ^ w[i + 15];
    }
    std::memcpy(words, w + count, 16 * sizeof(uint16_t));
}

// psi is linear: each word of psi^n(y) is the XOR of a fixed subset of the words of y. Row j
// has bit i set when word i of y is in that subset.
struct PsiMatrix {
    uint16_t rows[16];
};

constexpr PsiMatrix makePsiMatrix(int count) {
    uint16_t w[16 + 64] = {};
    for (int i = 0; i < 16; ++i) {
        w[i] = static_cast<uint16_t>(1U << i);
    }
    for (int i = 0; i < count; ++i) {
        w[16 + i] = w[i] ^ w[i + 1] ^ w[i + 2] ^ w[i + 3] ^ w[i + 12] ^ w[i + 15];
    }
    PsiMatrix matrix{};
    for (int j = 0; j < 16; ++j) {
        matrix.rows[j] = w[count + j];
    }
    return matrix;
}

constexpr PsiMatrix kPsi61 = makePsiMatrix(61);

// psi^61 unrolled against the constant matrix: about 130 XORs instead of 61 serial steps.
inline void psi61(uint16_t words[16]) {
    uint16_t out[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
        uint16_t r = 0;
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (((kPsi61.rows[j] >> i) & 1) != 0) {
                r ^= words[i];
            }
        }
        out[j] = r;
    }
    std::memcpy(words, out, sizeof out);
}

inline void toHalves(const uint32_t in[8], uint16_t out[16]) {
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint16_t>(in[i]);
        out[2 * i + 1] = static_cast<uint16_t>(in[i] >> 16);
    }
}

inline void add256(uint32_t a[8], const uint32_t b[8]) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        carry += uint64_t{a[i]} + b[i];
        a[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
}

void absorb(State* state, const uint8_t* block) {
    uint32_t m[8];
    for (int i = 0; i < 8; ++i) {
        m[i] = load32le(block + 4 * i);
    }
    step(*state->tables, state->h, m);
    add256(state->sigma, m);
}

}  // namespace

const SboxTables& cryptoProTables() {
    return kCryptoProTables;
}
const SboxTables& testTables() {
    return kTestTables;
}

void step(const SboxTables& tables, uint32_t h[8], const uint32_t m[8]) {
    uint32_t u[8];
    uint32_t v[8];
    uint32_t w[8];
    uint32_t keys[4][8];
    uint32_t s[8];
    std::memcpy(u, h, sizeof u);
    std::memcpy(v, m, sizeof v);
    for (int j = 0; j < 4; ++j) {
        if (j != 0) {
            transformA(u);
            if (j == 2) {
                for (int i = 0; i < 8; ++i) {
                    u[i] ^= kC3[i];
                }
            }
            transformA(v);
            transformA(v);
        }
        for (int i = 0; i < 8; ++i) {
            w[i] = u[i] ^ v[i];
        }
        permute(w, keys[j]);
    }
    std::memcpy(s, h, sizeof s);
    encrypt4(tables, keys, s);

    // h' = psi^61(h ^ psi(m ^ psi^12(s)))
    uint16_t x[16];
    uint16_t y[16];
    toHalves(s, x);
    psi<12>(x);
    toHalves(m, y);
    for (int i = 0; i < 16; ++i) {
        x[i] ^= y[i];
    }
    psi<1>(x);
    toHalves(h, y);
    for (int i = 0; i < 16; ++i) {
        x[i] ^= y[i];
    }
    psi61(x);
    for (int i = 0; i < 8; ++i) {
        h[i] = uint32_t{x[2 * i]} | (uint32_t{x[2 * i + 1]} << 16);
    }
}

void init(State* state, const SboxTables& tables) {
    std::memset(state, 0, sizeof *state);
    state->tables = &tables;
}

void update(State* state, const uint8_t* data, size_t length) {
    state->length += length;
    bufferedUpdate<kBlockSize, absorb>(state, data, length);
}

void final(State* state, uint8_t* out) {
    if (state->fill != 0) {
        std::memset(state->buffer + state->fill, 0, kBlockSize - state->fill);
        absorb(state, state->buffer);
        state->fill = 0;
    }
    // The length block: the message length in bits as a 256-bit little-endian number.
    const uint64_t bitsLow = state->length << 3;
    const uint32_t lengthBlock[8] = {static_cast<uint32_t>(bitsLow),
                                     static_cast<uint32_t>(bitsLow >> 32),
                                     static_cast<uint32_t>(state->length >> 61),
                                     0,
                                     0,
                                     0,
                                     0,
                                     0};
    step(*state->tables, state->h, lengthBlock);
    uint32_t sigma[8];
    std::memcpy(sigma, state->sigma, sizeof sigma);
    step(*state->tables, state->h, sigma);
    for (int i = 0; i < 8; ++i) {
        store32le(out + 4 * i, state->h[i]);
    }
}

}  // namespace tv_crypt::gost94
