// The engine's tv_crypt context: randomness from OpenSSL, memory from the process heap.
#include "crypt_context.h"

#include <openssl/rand.h>

#include <climits>
#include <mutex>

namespace {
int opensslRandom(uint8_t* buffer, size_t length) {
    while (length > 0) {
        const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        if (RAND_bytes(buffer, chunk) != 1) {
            return 1;
        }
        buffer += chunk;
        length -= static_cast<size_t>(chunk);
    }
    return 0;
}
}  // namespace

tv_crypt_ctx* gost_crypt_ctx() {
    static tv_crypt_ctx* ctx = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        const tv_crypt_callbacks callbacks{opensslRandom, nullptr, nullptr, nullptr};
        if (tv_crypt_ctx_new(&callbacks, &ctx) != TV_CRYPT_OK) {
            ctx = nullptr;
        }
    });
    return ctx;
}
