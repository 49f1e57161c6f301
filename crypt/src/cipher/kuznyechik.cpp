// Kuznyechik (GOST R 34.12-2015, 128-bit block): table-driven rounds, plain and masked key
// schedules.
#include <cstring>

#include "../context.h"
#include "../gost_pi.h"
#include "block.h"

namespace tv_crypt {
namespace block {

namespace {

// Coefficients of the linear function l, for bytes 0 (most significant) to 15.
const uint8_t kLinear[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};

uint8_t gfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) {
            r ^= a;
        }
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
        b >>= 1;
    }
    return r;
}

void linearR(uint8_t x[16]) {
    uint8_t l = 0;
    for (int j = 0; j < 16; ++j) {
        l ^= gfMul(x[j], kLinear[j]);
    }
    std::memmove(x + 1, x, 15);
    x[0] = l;
}

void linearRInv(uint8_t x[16]) {
    const uint8_t first = x[0];
    std::memmove(x, x + 1, 15);
    x[15] = first;
    uint8_t l = 0;
    for (int j = 0; j < 16; ++j) {
        l ^= gfMul(x[j], kLinear[j]);
    }
    x[15] = l;
}

void linearL(uint8_t x[16]) {
    for (int i = 0; i < 16; ++i) {
        linearR(x);
    }
}

void linearLInv(uint8_t x[16]) {
    for (int i = 0; i < 16; ++i) {
        linearRInv(x);
    }
}

// The round tables. They live in static storage, filled on first use: a heap block would be lost
// (and reported by leak checkers) each time the library is unloaded.
struct Tables {
    Tables();

    uint8_t piInv[256];
    uint64_t ls[16][256][2];     // L(S(b) at byte position p)
    uint64_t lsInv[16][256][2];  // L^-1(S^-1(b) at byte position p)
    uint64_t lInv[16][256][2];   // L^-1(b at byte position p)
    uint64_t c[32][2];           // key-schedule constants L(Vec(i))
};

// L is linear over GF(2^8): L(b at position p) is b times L(1 at position p), byte by byte. So
// each table row is one column of L or L^-1 scaled, and the tables cost 32 evaluations of L
// instead of 12,288 (which every process that loads the engine paid, about 50 ms).
Tables::Tables() {
    for (int i = 0; i < 256; ++i) {
        piInv[kGostPi[i]] = uint8_t(i);
    }
    for (int p = 0; p < 16; ++p) {
        uint8_t column[16] = {};
        column[p] = 1;
        linearL(column);
        uint8_t columnInv[16] = {};
        columnInv[p] = 1;
        linearLInv(columnInv);
        for (int b = 0; b < 256; ++b) {
            uint8_t x[16];
            for (int i = 0; i < 16; ++i) {
                x[i] = gfMul(kGostPi[b], column[i]);
            }
            std::memcpy(ls[p][b], x, 16);
            for (int i = 0; i < 16; ++i) {
                x[i] = gfMul(piInv[b], columnInv[i]);
            }
            std::memcpy(lsInv[p][b], x, 16);
            for (int i = 0; i < 16; ++i) {
                x[i] = gfMul(uint8_t(b), columnInv[i]);
            }
            std::memcpy(lInv[p][b], x, 16);
        }
    }
    for (int i = 0; i < 32; ++i) {
        uint8_t x[16] = {};
        x[15] = uint8_t(i + 1);
        linearL(x);
        std::memcpy(c[i], x, 16);
    }
}

const Tables& tables() {
    static const Tables t;
    return t;
}

inline uint8_t byteAt(const uint64_t x[2], int p) {
    return uint8_t(x[p >> 3] >> (8 * (p & 7)));
}

// y = LS(x) through the tables T.
inline void tableRound(const uint64_t (*t)[256][2], const uint64_t x[2], uint64_t y[2]) {
    uint64_t lo = 0;
    uint64_t hi = 0;
    for (int p = 0; p < 16; ++p) {
        const uint64_t* e = t[p][byteAt(x, p)];
        lo ^= e[0];
        hi ^= e[1];
    }
    y[0] = lo;
    y[1] = hi;
}

inline void load(const uint8_t in[16], uint64_t x[2]) {
    std::memcpy(x, in, 16);
}
inline void store(uint8_t out[16], const uint64_t x[2]) {
    std::memcpy(out, x, 16);
}

inline void applyLInv(const Tables& tb, const uint64_t in[2], uint64_t out[2]) {
    tableRound(tb.lInv, in, out);
}

// Expands the ten round keys into `rk` (plain). `a`, `b` are the Feistel halves of the key
// schedule.
void expandKey(const uint8_t raw[32], uint64_t rk[10][2]) {
    const Tables& tb = tables();
    uint64_t a[2];
    uint64_t b[2];
    load(raw, a);
    load(raw + 16, b);
    std::memcpy(rk[0], a, 16);
    std::memcpy(rk[1], b, 16);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            const uint64_t* c = tb.c[8 * i + j];
            uint64_t x[2] = {a[0] ^ c[0], a[1] ^ c[1]};
            uint64_t y[2];
            tableRound(tb.ls, x, y);
            y[0] ^= b[0];
            y[1] ^= b[1];
            b[0] = a[0];
            b[1] = a[1];
            a[0] = y[0];
            a[1] = y[1];
            wipe(x, sizeof x);
            wipe(y, sizeof y);
        }
        std::memcpy(rk[2 * i + 2], a, 16);
        std::memcpy(rk[2 * i + 3], b, 16);
    }
    wipe(a, sizeof a);
    wipe(b, sizeof b);
}

}  // namespace

void kuzSetKey(KuzKey* key, const uint8_t raw[32]) {
    const Tables& tb = tables();
    expandKey(raw, key->enc);
    for (int i = 0; i < 10; ++i) {
        applyLInv(tb, key->enc[i], key->dec[i]);
    }
}

void kuzEncrypt(const KuzKey& key, const uint8_t in[16], uint8_t out[16]) {
    const Tables& tb = tables();
    uint64_t x[2];
    load(in, x);
    for (int r = 0; r < 9; ++r) {
        x[0] ^= key.enc[r][0];
        x[1] ^= key.enc[r][1];
        tableRound(tb.ls, x, x);
    }
    x[0] ^= key.enc[9][0];
    x[1] ^= key.enc[9][1];
    store(out, x);
}

namespace {
// Shared tail of the decryption: y holds L^-1(C ^ K10); rounds apply L^-1 S^-1 and add the
// L^-1 images of the round keys; the last step is S^-1 alone and K1.
inline void decryptRounds(const Tables& tb, uint64_t y[2], const uint64_t (*decA)[2],
                          const uint64_t (*decB)[2]) {
    for (int r = 8; r >= 1; --r) {
        tableRound(tb.lsInv, y, y);
        y[0] ^= decA[r][0];
        y[1] ^= decA[r][1];
        if (decB != nullptr) {
            y[0] ^= decB[r][0];
            y[1] ^= decB[r][1];
        }
    }
    uint8_t bytes[16];
    store(bytes, y);
    for (int p = 0; p < 16; ++p) {
        bytes[p] = tb.piInv[bytes[p]];
    }
    load(bytes, y);
}
}  // namespace

void kuzDecrypt(const KuzKey& key, const uint8_t in[16], uint8_t out[16]) {
    const Tables& tb = tables();
    uint64_t x[2];
    load(in, x);
    x[0] ^= key.enc[9][0];
    x[1] ^= key.enc[9][1];
    tableRound(tb.lInv, x, x);
    decryptRounds(tb, x, key.dec, nullptr);
    x[0] ^= key.enc[0][0];
    x[1] ^= key.enc[0][1];
    store(out, x);
}

void kuzSetMaskedKey(KuzMaskedKey* mk, const uint8_t raw[32], const uint8_t masks[288]) {
    const Tables& tb = tables();
    // The S layer needs its input in clear, so the derivation works in wiped scratch; what is kept
    // is only the pair of shares. Bytes 160..287 re-randomise the B shares of the decryption keys
    // so that no stored value of the two directions shares a mask.
    uint64_t rk[10][2];
    expandKey(raw, rk);
    for (int i = 0; i < 10; ++i) {
        uint64_t m[2];
        std::memcpy(m, masks + 16 * i, 16);
        mk->encA[i][0] = rk[i][0] ^ m[0];
        mk->encA[i][1] = rk[i][1] ^ m[1];
        mk->encB[i][0] = m[0];
        mk->encB[i][1] = m[1];
        uint64_t da[2];
        uint64_t db[2];
        applyLInv(tb, mk->encA[i], da);
        applyLInv(tb, mk->encB[i], db);
        uint64_t r[2] = {0, 0};
        if (i < 8) {
            std::memcpy(r, masks + 160 + 16 * i, 16);
        }
        mk->decA[i][0] = da[0] ^ r[0];
        mk->decA[i][1] = da[1] ^ r[1];
        mk->decB[i][0] = db[0] ^ r[0];
        mk->decB[i][1] = db[1] ^ r[1];
        wipe(m, sizeof m);
        wipe(r, sizeof r);
    }
    wipe(rk, sizeof rk);
}

void kuzMaskedEncrypt(const KuzMaskedKey& mk, const uint8_t in[16], uint8_t out[16]) {
    const Tables& tb = tables();
    uint64_t x[2];
    load(in, x);
    for (int r = 0; r < 9; ++r) {
        x[0] ^= mk.encA[r][0];
        x[1] ^= mk.encA[r][1];
        x[0] ^= mk.encB[r][0];
        x[1] ^= mk.encB[r][1];
        tableRound(tb.ls, x, x);
    }
    x[0] ^= mk.encA[9][0];
    x[1] ^= mk.encA[9][1];
    x[0] ^= mk.encB[9][0];
    x[1] ^= mk.encB[9][1];
    store(out, x);
}

void kuzMaskedDecrypt(const KuzMaskedKey& mk, const uint8_t in[16], uint8_t out[16]) {
    const Tables& tb = tables();
    uint64_t x[2];
    load(in, x);
    x[0] ^= mk.encA[9][0];
    x[1] ^= mk.encA[9][1];
    x[0] ^= mk.encB[9][0];
    x[1] ^= mk.encB[9][1];
    tableRound(tb.lInv, x, x);
    decryptRounds(tb, x, mk.decA, mk.decB);
    x[0] ^= mk.encA[0][0];
    x[1] ^= mk.encA[0][1];
    x[0] ^= mk.encB[0][0];
    x[1] ^= mk.encB[0][1];
    store(out, x);
}

}  // namespace block
}  // namespace tv_crypt
