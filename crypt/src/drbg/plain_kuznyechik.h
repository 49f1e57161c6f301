// A plain (unmasked) Kuznyechik encryption for the masking DRBG: the cipher family's masked
// Kuznyechik draws its masks from that DRBG, so the DRBG runs on the plain block transform.
#pragma once

#include <cstdint>

#include "../cipher/block.h"

namespace tv_crypt {

// Blocks and keys are byte strings in the order GOST R 34.12-2015 prints them (first byte most
// significant).
struct PlainKuznyechik {
    block::KuzKey key;
};

void plainKuznyechikSetKey(PlainKuznyechik* cipher, const uint8_t key[32]);
void plainKuznyechikEncrypt(const PlainKuznyechik* cipher, const uint8_t in[16], uint8_t out[16]);

}  // namespace tv_crypt
