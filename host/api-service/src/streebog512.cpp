// Streebog-512 of the GUIDs through the project's own GOST library.
#include <memory>

#include "guid.h"
#include "host-exception.h"
#include "tv_crypt.h"

namespace {

tv_crypt_ctx* cryptContext() {
    // The context is made on the first call only. If the initializer throws, the static stays
    // uninitialized under the C++ rules, so the next call tries again.
    static tv_crypt_ctx* context = [] {
        const tv_crypt_callbacks callbacks{};  // hashing needs no randomness
        tv_crypt_ctx* made = nullptr;
        if (tv_crypt_ctx_new(&callbacks, &made) != TV_CRYPT_OK) {
            throw RuntimeException(__FILE__, __LINE__, "Cannot make the hash context");
        }
        return made;
    }();
    return context;
}

}  // namespace

std::vector<uint8_t> streebog512(const void* data, size_t size) {
    tv_crypt_hash* raw = nullptr;
    if (tv_crypt_hash_new(cryptContext(), TV_CRYPT_HASH_STREEBOG_512, &raw) != TV_CRYPT_OK) {
        throw RuntimeException(__FILE__, __LINE__, "Cannot make the Streebog-512 hash");
    }
    // From here the unique_ptr frees the hash on every return and on every throw below.
    const std::unique_ptr<tv_crypt_hash, decltype(&tv_crypt_hash_free)> hash(raw,
                                                                             &tv_crypt_hash_free);
    // 64 bytes is a 512-bit digest. length goes in as the buffer's size and comes back as the
    // count written; any count other than 64 is treated as failure.
    std::vector<uint8_t> digest(64);
    size_t length = digest.size();
    if (tv_crypt_hash_init(hash.get()) != TV_CRYPT_OK) {
        throw RuntimeException(__FILE__, __LINE__, "Streebog-512 failed");
    }
    tv_crypt_hash_update(hash.get(), static_cast<const uint8_t*>(data), size);
    if (tv_crypt_hash_final(hash.get(), digest.data(), &length) != TV_CRYPT_OK ||
        length != digest.size()) {
        throw RuntimeException(__FILE__, __LINE__, "Streebog-512 failed");
    }
    return digest;
}
