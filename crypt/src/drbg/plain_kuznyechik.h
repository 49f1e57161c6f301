// A plain (unmasked) table-driven Kuznyechik encryption, private to the masking DRBG: the cipher
// family's masked Kuznyechik draws its masks from that DRBG, so the DRBG cannot use it.
#pragma once

#include <cstdint>

namespace tv_crypt {

// Blocks and keys are byte strings in the order GOST R 34.12-2015 prints them (first byte most
// significant).
struct PlainKuznyechik {
    uint8_t roundKeys[10][16];
};

void plainKuznyechikSetKey(PlainKuznyechik* cipher, const uint8_t key[32]);
void plainKuznyechikEncrypt(const PlainKuznyechik* cipher, const uint8_t in[16], uint8_t out[16]);

}  // namespace tv_crypt
