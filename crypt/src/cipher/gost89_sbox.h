// GOST 28147-89 S-boxes and their one expansion into round tables, shared by the cipher and by
// GOST R 34.11-94, whose step function runs the same rounds. Private to tv_crypt.
#pragma once

#include <cstdint>

namespace tv_crypt {
namespace block {

// One S-box set: eight rows of 16 nibbles, row 0 substituting the lowest nibble.
using Gost89Sbox = uint8_t[8][16];

// An S-box expanded into four 256-entry tables, one per byte of the round value, each entry
// already rotated left by 11 bits, so that a round function is four look-ups.
struct Gost89RoundTables {
    uint32_t t[4][256];
};

constexpr Gost89RoundTables gost89RoundTables(const Gost89Sbox& sbox) {
    Gost89RoundTables tables{};
    for (int j = 0; j < 4; ++j) {
        for (int b = 0; b < 256; ++b) {
            const uint32_t v =
                (uint32_t(sbox[2 * j][b & 15]) | uint32_t(sbox[2 * j + 1][b >> 4]) << 4) << (8 * j);
            tables.t[j][b] = (v << 11) | (v >> 21);
        }
    }
    return tables;
}

}  // namespace block
}  // namespace tv_crypt
