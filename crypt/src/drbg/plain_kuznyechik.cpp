// Kuznyechik (GOST R 34.12-2015, RFC 7801) for the masking DRBG. The S and L steps are merged
// into sixteen tables of 256 blocks, built once from the S-box and L's coefficients.
#include "plain_kuznyechik.h"

#include <cstring>

#include "../context.h"

namespace tv_crypt {

namespace {

constexpr uint8_t kPi[256] = {
    0xfc, 0xee, 0xdd, 0x11, 0xcf, 0x6e, 0x31, 0x16, 0xfb, 0xc4, 0xfa, 0xda, 0x23, 0xc5, 0x04, 0x4d,
    0xe9, 0x77, 0xf0, 0xdb, 0x93, 0x2e, 0x99, 0xba, 0x17, 0x36, 0xf1, 0xbb, 0x14, 0xcd, 0x5f, 0xc1,
    0xf9, 0x18, 0x65, 0x5a, 0xe2, 0x5c, 0xef, 0x21, 0x81, 0x1c, 0x3c, 0x42, 0x8b, 0x01, 0x8e, 0x4f,
    0x05, 0x84, 0x02, 0xae, 0xe3, 0x6a, 0x8f, 0xa0, 0x06, 0x0b, 0xed, 0x98, 0x7f, 0xd4, 0xd3, 0x1f,
    0xeb, 0x34, 0x2c, 0x51, 0xea, 0xc8, 0x48, 0xab, 0xf2, 0x2a, 0x68, 0xa2, 0xfd, 0x3a, 0xce, 0xcc,
    0xb5, 0x70, 0x0e, 0x56, 0x08, 0x0c, 0x76, 0x12, 0xbf, 0x72, 0x13, 0x47, 0x9c, 0xb7, 0x5d, 0x87,
    0x15, 0xa1, 0x96, 0x29, 0x10, 0x7b, 0x9a, 0xc7, 0xf3, 0x91, 0x78, 0x6f, 0x9d, 0x9e, 0xb2, 0xb1,
    0x32, 0x75, 0x19, 0x3d, 0xff, 0x35, 0x8a, 0x7e, 0x6d, 0x54, 0xc6, 0x80, 0xc3, 0xbd, 0x0d, 0x57,
    0xdf, 0xf5, 0x24, 0xa9, 0x3e, 0xa8, 0x43, 0xc9, 0xd7, 0x79, 0xd6, 0xf6, 0x7c, 0x22, 0xb9, 0x03,
    0xe0, 0x0f, 0xec, 0xde, 0x7a, 0x94, 0xb0, 0xbc, 0xdc, 0xe8, 0x28, 0x50, 0x4e, 0x33, 0x0a, 0x4a,
    0xa7, 0x97, 0x60, 0x73, 0x1e, 0x00, 0x62, 0x44, 0x1a, 0xb8, 0x38, 0x82, 0x64, 0x9f, 0x26, 0x41,
    0xad, 0x45, 0x46, 0x92, 0x27, 0x5e, 0x55, 0x2f, 0x8c, 0xa3, 0xa5, 0x7d, 0x69, 0xd5, 0x95, 0x3b,
    0x07, 0x58, 0xb3, 0x40, 0x86, 0xac, 0x1d, 0xf7, 0x30, 0x37, 0x6b, 0xe4, 0x88, 0xd9, 0xe7, 0x89,
    0xe1, 0x1b, 0x83, 0x49, 0x4c, 0x3f, 0xf8, 0xfe, 0x8d, 0x53, 0xaa, 0x90, 0xca, 0xd8, 0x85, 0x61,
    0x20, 0x71, 0x67, 0xa4, 0x2d, 0x2b, 0x09, 0x5b, 0xcb, 0x9b, 0x25, 0xd0, 0xbe, 0xe5, 0x6c, 0x52,
    0x59, 0xa6, 0x74, 0xd2, 0xe6, 0xf4, 0xb4, 0xc0, 0xd1, 0x66, 0xaf, 0xc2, 0x39, 0x4b, 0x63, 0xb6,
};

// Coefficients of the linear step R, applied to bytes 0..15 (byte 0 most significant).
constexpr uint8_t kLinear[16] = {148, 32,  133, 16, 194, 192, 1,   251,
                                 1,   192, 194, 16, 133, 32,  148, 1};

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
uint8_t gfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            r ^= a;
        }
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0xc3 : 0));
        b >>= 1;
    }
    return r;
}

// L: sixteen rounds of R (the new byte 0 is the weighted sum, the others shift along).
void linear(uint8_t block[16]) {
    for (int round = 0; round < 16; ++round) {
        uint8_t sum = 0;
        for (int i = 0; i < 16; ++i) {
            sum ^= gfMul(block[i], kLinear[i]);
        }
        std::memmove(block + 1, block, 15);
        block[0] = sum;
    }
}

struct Tables {
    uint64_t t[16][256][2];     // L(S(v at byte i)) as two words in memory order
    uint8_t constants[32][16];  // C_i = L(i as the least significant byte), i = 1..32
};

// L is linear over GF(2^8): the image of v at byte i is v times the image of 1 at byte i.
const Tables& tables() {
    static const Tables built = [] {
        Tables out{};
        for (int i = 0; i < 16; ++i) {
            uint8_t unit[16] = {};
            unit[i] = 1;
            linear(unit);
            for (int v = 0; v < 256; ++v) {
                uint8_t image[16];
                for (int k = 0; k < 16; ++k) {
                    image[k] = gfMul(kPi[v], unit[k]);
                }
                std::memcpy(out.t[i][v], image, 16);
            }
        }
        for (int i = 0; i < 32; ++i) {
            out.constants[i][15] = static_cast<uint8_t>(i + 1);
            linear(out.constants[i]);
        }
        return out;
    }();
    return built;
}

// block = L(S(block ^ key))
void lsx(const Tables& t, uint8_t block[16], const uint8_t key[16]) {
    uint64_t lo = 0;
    uint64_t hi = 0;
    for (int i = 0; i < 16; ++i) {
        const uint8_t v = block[i] ^ key[i];
        lo ^= t.t[i][v][0];
        hi ^= t.t[i][v][1];
    }
    std::memcpy(block, &lo, 8);
    std::memcpy(block + 8, &hi, 8);
}

}  // namespace

void plainKuznyechikSetKey(PlainKuznyechik* cipher, const uint8_t key[32]) {
    const Tables& t = tables();
    uint8_t k1[16];
    uint8_t k2[16];
    std::memcpy(k1, key, 16);
    std::memcpy(k2, key + 16, 16);
    std::memcpy(cipher->roundKeys[0], k1, 16);
    std::memcpy(cipher->roundKeys[1], k2, 16);
    for (int i = 0; i < 32; ++i) {
        // (k1, k2) = (LSX[C_i](k1) ^ k2, k1)
        uint8_t next[16];
        std::memcpy(next, k1, 16);
        lsx(t, next, t.constants[i]);
        for (int j = 0; j < 16; ++j) {
            next[j] ^= k2[j];
        }
        std::memcpy(k2, k1, 16);
        std::memcpy(k1, next, 16);
        if (i % 8 == 7) {
            std::memcpy(cipher->roundKeys[2 + 2 * (i / 8)], k1, 16);
            std::memcpy(cipher->roundKeys[3 + 2 * (i / 8)], k2, 16);
        }
        wipe(next, sizeof next);
    }
    wipe(k1, sizeof k1);
    wipe(k2, sizeof k2);
}

void plainKuznyechikEncrypt(const PlainKuznyechik* cipher, const uint8_t in[16], uint8_t out[16]) {
    const Tables& t = tables();
    uint8_t block[16];
    std::memcpy(block, in, 16);
    for (int round = 0; round < 9; ++round) {
        lsx(t, block, cipher->roundKeys[round]);
    }
    for (int i = 0; i < 16; ++i) {
        out[i] = block[i] ^ cipher->roundKeys[9][i];
    }
    wipe(block, sizeof block);
}

}  // namespace tv_crypt
