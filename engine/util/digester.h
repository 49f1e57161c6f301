// The digester interface: the object that hashes for one engine digest context (software
// digesters over tv_crypt; token digesters later). Used by the engine's EVP_MD callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tveng {

struct DigesterObj;
struct DigesterOps {
    void (*free)(DigesterObj*);
    DigesterObj (*clone)(const DigesterObj*);
    int (*update)(DigesterObj*, const uint8_t*, size_t);
    int (*final)(DigesterObj*, uint8_t*, size_t);
    void* add_session;  // token digesters only
};

struct DigesterObj {
    const DigesterOps* ops;
    void* inst;
};

// The base table (slot 0 only) without instance.
DigesterObj digesterNull();
inline bool digesterPresent(const DigesterObj* d) {
    return d != nullptr && d->ops != nullptr && d->inst != nullptr;
}

}  // namespace tveng
