// Pieces the tvcrypt commands share: the context handle and the operating system's random bytes as
// the context's rng. Keys pass through the wiping containers of tv/secure_bytes.h.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tv/secure_bytes.h"
#include "tv_crypt.h"

namespace tvcrypt {

struct ContextDeleter {
    void operator()(tv_crypt_ctx* ctx) const { tv_crypt_ctx_free(ctx); }
};
using ContextPtr = std::unique_ptr<tv_crypt_ctx, ContextDeleter>;

// What a tv_crypt result code means, with its number: "invalid key (code 10)".
inline std::string resultText(int rc) {
    static const char* const kTexts[] = {
        "done",
        "library not initialised",
        "library already initialised",
        "invalid argument",
        "no random bytes",
        "unsupported algorithm",
        "out of memory",
        "invalid length",
        "computation failed",
        "algorithm mismatch",
        "invalid key",
        "invalid signature",
        "unknown parameter set",
        "not padded",
        "unsupported mode",
        "overlapping buffers",
        "no random source",
        "internal error",
    };
    const bool known = rc >= 0 && static_cast<size_t>(rc) < sizeof kTexts / sizeof kTexts[0];
    return std::string(known ? kTexts[rc] : "unknown failure") + " (code " + std::to_string(rc) +
           ")";
}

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
