// Reference-counted copy-on-write byte buffer: clones share storage, a write to shared storage
// copies it first. Used by the token digesters to collect digest input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tveng {

struct CowStorage;
struct CowInst {
    CowStorage* storage;
};

struct CowObj;
struct CowOps {
    void (*free)(CowObj*);
    CowObj (*clone)(const CowObj*);
    const uint8_t* (*data)(const CowObj*);
    size_t (*size)(const CowObj*);
    int (*add)(CowObj*, const uint8_t*, size_t);
};

struct CowObj {
    const CowOps* ops;
    CowInst* inst;
};

// Largest number of bytes a buffer holds; appends beyond it are refused (32-bit sizes).
constexpr uint32_t kCowMaxSize = 1u << 30;

// Empty buffer (no storage), or all-NULL pair.
CowObj cowBufferNew();
// Capacity of the storage (tests).
uint32_t cowBufferCapacity(const CowObj* b);

}  // namespace tveng

int tv_eng_cow_buffer_add(tveng::CowObj* b, const uint8_t* bytes, size_t n);
