// Streebog through tv_crypt, with one hash-only context for the process.
#include "openssl/gost-digest.h"

#include <memory>
#include <mutex>

#include <tv_crypt.h>

#include "host-exception.h"

namespace {

// The NIDs for the 256-bit and 512-bit digests that the callers pass; any other value gets no
// digest.
constexpr int kNidStreebog256 = 982;
constexpr int kNidStreebog512 = 983;

struct HashFree {
    void operator()(tv_crypt_hash* hash) const { tv_crypt_hash_free(hash); }
};

// Hashing needs no randomness: the context has no callbacks. It lives for the process.
tv_crypt_ctx* hashContext() {
    // One context is shared by every call and every thread, and it is never freed.
    static tv_crypt_ctx* context = nullptr;
    static std::once_flag once;
    // std::call_once builds the context once, even with concurrent first calls. A failed build is
    // not retried: the context stays null, and every later call fails.
    std::call_once(once, [] {
        // Value-initialised, so every callback is null.
        const tv_crypt_callbacks callbacks{};
        if (tv_crypt_ctx_new(&callbacks, &context) != TV_CRYPT_OK) {
            context = nullptr;
        }
    });
    return context;
}

[[noreturn]] void fail(int code) {
    throw RuntimeException(
        __FILE__, __LINE__,
        "GOST R 34.11-2012 digest failed: tv_crypt code " + std::to_string(code));
}

}  // namespace

std::optional<std::vector<unsigned char>> gostSoftwareDigest(int nid, const unsigned char* data,
                                                             size_t length) {
    if (nid != kNidStreebog256 && nid != kNidStreebog512) {
        return std::nullopt;
    }
    tv_crypt_ctx* context = hashContext();
    if (context == nullptr) {
        // A context that could not be built is reported with the no-memory code.
        fail(TV_CRYPT_ERR_NO_MEMORY);
    }
    tv_crypt_hash* raw = nullptr;
    const int type =
        nid == kNidStreebog512 ? TV_CRYPT_HASH_STREEBOG_512 : TV_CRYPT_HASH_STREEBOG_256;
    if (const int rc = tv_crypt_hash_new(context, type, &raw); rc != TV_CRYPT_OK) {
        fail(rc);
    }
    // Owns the hash from here, so each later fail() throw still frees it.
    const std::unique_ptr<tv_crypt_hash, HashFree> hash(raw);
    if (const int rc = tv_crypt_hash_init(hash.get()); rc != TV_CRYPT_OK) {
        fail(rc);
    }
    tv_crypt_hash_update(hash.get(), data, length);
    // The buffer is 64 bytes for the 512-bit digest and 32 for the 256-bit one.
    std::vector<unsigned char> digest(nid == kNidStreebog512 ? 64 : 32);
    // In: the buffer's capacity; tv_crypt_hash_final may update it.
    size_t written = digest.size();
    if (const int rc = tv_crypt_hash_final(hash.get(), digest.data(), &written);
        rc != TV_CRYPT_OK) {
        fail(rc);
    }
    return digest;
}
