// GOST R 34.11-2012 (Streebog) core: the compression function g_N and a streaming state.
// Used by tv_crypt's hash objects and, through this header, by the OpenSSL engines, so the
// compression is written once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv_crypt::streebog {

constexpr size_t kBlockSize = 64;

// 512-bit values are eight 64-bit words, least significant first (the byte string of a value is
// its little-endian encoding).
struct State {
    uint64_t h[8];
    uint64_t n[8];
    uint64_t sigma[8];
    uint8_t buffer[kBlockSize];
    uint32_t fill;
    uint32_t is512;
};

// g_N(h, m) = E(LPS(h ^ N), m) ^ h ^ m, in place on h.
void compress(uint64_t h[8], const uint64_t n[8], const uint64_t m[8]);

// Starts a hash: the 512-bit variant from the zero vector, the 256-bit one from all 0x01 bytes.
void init(State* state, bool is512);
void update(State* state, const uint8_t* data, size_t length);
// Writes 64 (512-bit) or 32 (256-bit, the most significant half of h) bytes. Does not wipe.
void final(State* state, uint8_t* out);

}  // namespace tv_crypt::streebog
