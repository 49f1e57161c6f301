// Pieces the tvcrypt commands share: the context handle, a byte buffer that wipes itself (keys
// pass through it) and the operating system's random bytes as the context's rng.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tv_crypt.h"

namespace tvcrypt {

struct ContextDeleter {
    void operator()(tv_crypt_ctx* ctx) const { tv_crypt_ctx_free(ctx); }
};
using ContextPtr = std::unique_ptr<tv_crypt_ctx, ContextDeleter>;

// Wipes its bytes when it goes.
struct SecretBytes {
    std::vector<uint8_t> bytes;
    ~SecretBytes() {
        volatile uint8_t* p = bytes.data();
        for (size_t i = 0; i < bytes.size(); ++i) {
            p[i] = 0;
        }
    }
};

// The rng callback: getrandom until the buffer is full; 1 on failure.
inline int systemRandom(uint8_t* buffer, size_t length) {
    while (length > 0) {
        const ssize_t got = getrandom(buffer, length, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace tvcrypt
