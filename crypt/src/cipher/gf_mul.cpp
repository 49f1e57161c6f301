// GF(2^128) and GF(2^64) multiplication for MGM: bit-serial and carry-less-multiply forms.
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "gf_mul.h"

namespace tv_crypt {

namespace {

// Big-endian: byte 0 of a block holds the highest-degree coefficients.
inline uint64_t load64be(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}
inline void store64be(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

#if defined(__x86_64__)
// 64 x 64 -> 128 carry-less product.
__attribute__((target("pclmul,sse4.1"))) inline void clmul64(uint64_t a, uint64_t b, uint64_t* hi,
                                                             uint64_t* lo) {
    // Selector 0x00 multiplies the low 64-bit lanes, which hold a and b.
    const __m128i r =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, int64_t(a)), _mm_set_epi64x(0, int64_t(b)), 0x00);
    *lo = uint64_t(_mm_cvtsi128_si64(r));
    *hi = uint64_t(_mm_extract_epi64(r, 1));
}
#endif

}  // namespace

// Bit-serial multiplication with a fixed pattern of operations (no branch on the data).
void gfMul128Serial(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]) {
    const uint64_t ah = load64be(a);
    const uint64_t al = load64be(a + 8);
    const uint64_t bh = load64be(b);
    const uint64_t bl = load64be(b + 8);
    uint64_t rh = 0;
    uint64_t rl = 0;
    // Horner from the top bit of b: each step multiplies r by x, folding 0x87 in when a bit leaves
    // bit 127, then adds a if that bit of b is set; masks replace branches, so every input runs
    // the same operations.
    for (int i = 127; i >= 0; --i) {
        const uint64_t carry = 0 - (rh >> 63);
        rh = (rh << 1) | (rl >> 63);
        rl = (rl << 1) ^ (carry & 0x87);
        const uint64_t bit = i >= 64 ? (bh >> (i - 64)) & 1 : (bl >> i) & 1;
        const uint64_t mask = 0 - bit;
        rh ^= ah & mask;
        rl ^= al & mask;
    }
    store64be(out, rh);
    store64be(out + 8, rl);
}

void gfMul64Serial(const uint8_t a[8], const uint8_t b[8], uint8_t out[8]) {
    const uint64_t av = load64be(a);
    const uint64_t bv = load64be(b);
    uint64_t r = 0;
    for (int i = 63; i >= 0; --i) {
        // The same scheme in 64 bits, folding 0x1B in when a bit leaves bit 63.
        const uint64_t carry = 0 - (r >> 63);
        r = (r << 1) ^ (carry & 0x1B);
        r ^= av & (0 - ((bv >> i) & 1));
    }
    store64be(out, r);
}

#if defined(__x86_64__)
__attribute__((target("pclmul,sse4.1"))) void gfMul128Clmul(const uint8_t a[16],
                                                            const uint8_t b[16], uint8_t out[16]) {
    const uint64_t ah = load64be(a);
    const uint64_t al = load64be(a + 8);
    const uint64_t bh = load64be(b);
    const uint64_t bl = load64be(b + 8);
    uint64_t p0h, p0l, m1h, m1l, m2h, m2l, p2h, p2l;
    // Four partial products give the 256-bit product r3:r2:r1:r0 in 64-bit words.
    clmul64(al, bl, &p0h, &p0l);
    clmul64(ah, bl, &m1h, &m1l);
    clmul64(al, bh, &m2h, &m2l);
    clmul64(ah, bh, &p2h, &p2l);
    const uint64_t r0 = p0l;
    const uint64_t r1 = p0h ^ m1l ^ m2l;
    const uint64_t r2 = p2l ^ m1h ^ m2h;
    const uint64_t r3 = p2h;
    // x^128 = x^7 + x^2 + x + 1 (0x87): fold the high half down, then the few bits that spill.
    uint64_t x3h, x3l, x2h, x2l, sh, sl;
    // r3 sits at x^192, which reduces to x^64 times 0x87, landing in words 1 and 2; r2 at x^128
    // reduces into words 0 and 1; the at most 7 bits of r3's fold in word 2 are folded once more
    // into word 0, where their product has no high word.
    clmul64(r3, 0x87, &x3h, &x3l);
    clmul64(r2, 0x87, &x2h, &x2l);
    clmul64(x3h, 0x87, &sh, &sl);
    store64be(out, r1 ^ x2h ^ x3l);
    store64be(out + 8, r0 ^ x2l ^ sl);
}

__attribute__((target("pclmul,sse4.1"))) void gfMul64Clmul(const uint8_t a[8], const uint8_t b[8],
                                                           uint8_t out[8]) {
    uint64_t h, l, yh, yl, zh, zl;
    clmul64(load64be(a), load64be(b), &h, &l);
    // x^64 = x^4 + x^3 + x + 1 (0x1B).
    clmul64(h, 0x1B, &yh, &yl);
    clmul64(yh, 0x1B, &zh, &zl);
    store64be(out, l ^ yl ^ zl);
}
#else
// Without x86-64 the carry-less names fall back to the serial forms.
void gfMul128Clmul(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]) {
    gfMul128Serial(a, b, out);
}
void gfMul64Clmul(const uint8_t a[8], const uint8_t b[8], uint8_t out[8]) {
    gfMul64Serial(a, b, out);
}
#endif

}  // namespace tv_crypt
