// The streaming update of the block-oriented hash cores (GOST R 34.11-94, Streebog): input is
// gathered in the state's partial-block buffer, whole blocks of it go straight to the block
// function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv_crypt {

// State has uint8_t buffer[BlockSize] and uint32_t fill (bytes held); Absorb(state, block).
template <size_t BlockSize, auto Absorb, typename State>
inline void bufferedUpdate(State* state, const uint8_t* data, size_t length) {
    if (state->fill != 0) {
        const size_t take = std::min<size_t>(BlockSize - state->fill, length);
        std::memcpy(state->buffer + state->fill, data, take);
        state->fill += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (state->fill < BlockSize) {
            return;
        }
        Absorb(state, state->buffer);
        state->fill = 0;
    }
    while (length >= BlockSize) {
        Absorb(state, data);
        data += BlockSize;
        length -= BlockSize;
    }
    if (length != 0) {
        std::memcpy(state->buffer, data, length);
        state->fill = static_cast<uint32_t>(length);
    }
}

}  // namespace tv_crypt
