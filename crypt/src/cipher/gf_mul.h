// Multiplication in GF(2^128) (x^128 + x^7 + x^2 + x + 1) and GF(2^64) (x^64 + x^4 + x^3 + x + 1)
// for MGM, blocks read as big-endian polynomials: a constant-pattern bit-serial form and a
// carry-less-multiply form that MGM picks when the processor has it.
#pragma once

#include <cstdint>

namespace tv_crypt {

void gfMul128Serial(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]);
void gfMul64Serial(const uint8_t a[8], const uint8_t b[8], uint8_t out[8]);
// Only on processors with PCLMULQDQ (the context's flag).
void gfMul128Clmul(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]);
void gfMul64Clmul(const uint8_t a[8], const uint8_t b[8], uint8_t out[8]);

}  // namespace tv_crypt
