// Inside view of tv_crypt's hash objects: the object layout (HMAC drives it directly) and the
// one-shot hash that VKO and other families use on a state on the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../../tv_crypt.h"

struct tv_crypt_hash {
    tv_crypt_ctx* ctx;
    int type;
    void* state;
    void (*init)(void* state, int type);
    void (*update)(void* state, const uint8_t* data, size_t length);
    void (*final)(void* state, uint8_t* out);
    size_t outSize;
    size_t stateSize;
    bool initialised;
};

namespace tv_crypt {

constexpr size_t kMaxDigestSize = 64;

// Digest size of a hash type, 0 for an unknown type.
size_t hashDigestSize(int type);
// HMAC block size of a hash type, 0 for an unknown type.
size_t hashBlockSize(int type);

// Hashes data in one call by VKO selector (0..3 map to the hash types 0..3). out follows the
// length convention of the library. 5 for an unknown selector.
int hashOneShot(int selector, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength);

}  // namespace tv_crypt
