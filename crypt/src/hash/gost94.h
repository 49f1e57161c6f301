// GOST R 34.11-94 core: the GOST 28147-89 S-box tables, the step function and a streaming state.
// Used by tv_crypt's hash objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../cipher/gost89_sbox.h"

namespace tv_crypt::gost94 {

constexpr size_t kBlockSize = 32;

// A GOST 28147-89 S-box expanded for the step function's encryptions.
using SboxTables = block::Gost89RoundTables;

const SboxTables& cryptoProTables();  // id-GostR3411-94-CryptoProParamSet
const SboxTables& testTables();       // id-GostR3411-94-TestParamSet

// 256-bit values are eight 32-bit words, least significant first.
struct State {
    uint32_t h[8];
    uint32_t sigma[8];
    uint8_t buffer[kBlockSize];
    uint32_t fill;
    uint64_t length;  // bytes absorbed
    const SboxTables* tables;
};

// The step function: h = f(h, m).
void step(const SboxTables& tables, uint32_t h[8], const uint32_t m[8]);

void init(State* state, const SboxTables& tables);
void update(State* state, const uint8_t* data, size_t length);
// Writes the 32-byte digest. Does not wipe.
void final(State* state, uint8_t* out);

}  // namespace tv_crypt::gost94
