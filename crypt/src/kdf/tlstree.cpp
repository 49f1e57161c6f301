// TLSTREE (RFC 9189): three levels of KDF_GOSTR3411_2012_256 keyed by the masked sequence number,
// with the level keys cached while the masked bits stay the same. Each state has its own mutex.
#include <pthread.h>

#include <cstring>

#include "../context.h"
#include "kdf_internal.h"

// root is the key from set_key, level[j] caches the key of level j+1, and last is the sequence
// number those keys were derived for. The mutex guards all of them.
struct tv_crypt_tlstree {
    tv_crypt_ctx* ctx;
    tv_crypt_hmac* hmac;
    unsigned flags;
    pthread_mutex_t mutex;
    uint8_t root[32];
    uint64_t last;
    uint64_t masks[3];
    uint8_t level[3][32];
};

namespace {

// kRootSet means a root key is present. kCacheValid means level[] and last match each other.
constexpr unsigned kRootSet = 1;
constexpr unsigned kCacheValid = 2;

class Lock {
public:
    // Records whether locking succeeded, so the destructor only unlocks a mutex it locked. Callers
    // test ok() before touching state.
    explicit Lock(pthread_mutex_t* m) : m_mutex(m), m_ok(pthread_mutex_lock(m) == 0) {}
    ~Lock() {
        if (m_ok) {
            pthread_mutex_unlock(m_mutex);
        }
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool ok() const { return m_ok; }

private:
    pthread_mutex_t* m_mutex;
    bool m_ok;
};

// A run of one-bits from bit 63 downwards, nothing else.
bool validMask(uint64_t m) {
    // ~m turns the low run of zeros into ones, and it has the form 2^k - 1 exactly when ~m & (~m +
    // 1) is 0. For m = 0xFFFF000000000000, ~m + 1 is 0x0001000000000000 and the AND is 0. m = 0 is
    // refused first, because ~0 + 1 wraps to 0 and would pass the test.
    return m != 0 && ((~m) & (~m + 1)) == 0;
}

}  // namespace

using namespace tv_crypt;

extern "C" int tv_crypt_tlstree_new(tv_crypt_ctx* ctx, tv_crypt_tlstree** out) {
    if (ctx == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    auto* t = static_cast<tv_crypt_tlstree*>(ctxAlloc(ctx, sizeof(tv_crypt_tlstree)));
    if (t == nullptr) {
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    std::memset(t, 0, sizeof *t);
    t->ctx = ctx;
    // One HMAC object per state is reused by every derive.
    int rc = tv_crypt_hmac_new(ctx, TV_CRYPT_HASH_STREEBOG_256, &t->hmac);
    if (rc != TV_CRYPT_OK) {
        ctxFree(ctx, t);
        return rc;
    }
    if (pthread_mutex_init(&t->mutex, nullptr) != 0) {
        tv_crypt_hmac_free(t->hmac);
        ctxFree(ctx, t);
        return TV_CRYPT_ERR_INTERNAL;
    }
    *out = t;
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_tlstree_dup(tv_crypt_tlstree* source, tv_crypt_tlstree** out) {
    // A call whose *out already equals source is refused.
    if (source == nullptr || out == nullptr || *out == source) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    tv_crypt_tlstree* copy = nullptr;
    // The copy gets its own HMAC object and mutex. Only the flags, keys, masks and cache are
    // copied, under the source's lock.
    int rc = tv_crypt_tlstree_new(source->ctx, &copy);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    {
        Lock lock(&source->mutex);
        if (!lock.ok()) {
            tv_crypt_tlstree_free(copy);
            return TV_CRYPT_ERR_INTERNAL;
        }
        copy->flags = source->flags;
        std::memcpy(copy->root, source->root, sizeof copy->root);
        copy->last = source->last;
        std::memcpy(copy->masks, source->masks, sizeof copy->masks);
        std::memcpy(copy->level, source->level, sizeof copy->level);
    }
    *out = copy;
    return TV_CRYPT_OK;
}

extern "C" void tv_crypt_tlstree_free(tv_crypt_tlstree* state) {
    if (state == nullptr) {
        return;
    }
    pthread_mutex_destroy(&state->mutex);
    tv_crypt_hmac_free(state->hmac);
    ctxFree(state->ctx, state);
}

extern "C" int tv_crypt_tlstree_set_key(tv_crypt_tlstree* state, const uint8_t* key,
                                        size_t key_length, const uint64_t masks[3]) {
    if (state == nullptr || key == nullptr || masks == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (key_length != 32) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    for (int i = 0; i < 3; ++i) {
        if (!validMask(masks[i])) {
            return TV_CRYPT_ERR_INVALID_ARGUMENT;
        }
    }
    // Because each mask is a run from the top bit, a larger mask has more bits, so each level's
    // mask must contain the one before it. Level 1 therefore uses the fewest sequence bits.
    if (masks[0] > masks[1] || masks[1] > masks[2]) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    Lock lock(&state->mutex);
    if (!lock.ok()) {
        return TV_CRYPT_ERR_INTERNAL;
    }
    std::memcpy(state->root, key, 32);
    std::memcpy(state->masks, masks, sizeof state->masks);
    // flags becomes kRootSet alone, which drops kCacheValid so that the next derive computes all
    // three levels.
    state->last = 0;
    state->flags = kRootSet;
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_tlstree_reset(tv_crypt_tlstree* state) {
    if (state == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    Lock lock(&state->mutex);
    if (!lock.ok()) {
        return TV_CRYPT_ERR_INTERNAL;
    }
    wipe(state->root, sizeof state->root);
    wipe(state->level, sizeof state->level);
    // Clearing flags makes derive return NOT_INITIALIZED until set_key is called again.
    state->flags = 0;
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_tlstree_derive(tv_crypt_tlstree* state, uint32_t seq_low, uint32_t seq_high,
                                       uint8_t* out, size_t out_length) {
    if (state == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (out_length != 32) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    Lock lock(&state->mutex);
    if (!lock.ok()) {
        return TV_CRYPT_ERR_INTERNAL;
    }
    if ((state->flags & kRootSet) == 0) {
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    const uint64_t seq = uint64_t(seq_high) << 32 | seq_low;
    int first = 0;  // first level to compute
    // With a valid cache, a level whose masked bits match those of last is reused. The masks are
    // nested, so once one level differs every later level differs too, and the scan stops at the
    // first difference. If no level differs, first is 3 and the cached level-3 key is returned
    // unchanged.
    if ((state->flags & kCacheValid) != 0) {
        const uint64_t diff = seq ^ state->last;
        while (first < 3 && (diff & state->masks[first]) == 0) {
            ++first;
        }
    }
    for (int j = first; j < 3; ++j) {
        // The label is "level" and the level digit, then a 0x00 byte, then the masked sequence
        // number as 8 big-endian bytes, 15 bytes in all.
        uint8_t label[15] = {'l', 'e', 'v', 'e', 'l', uint8_t('1' + j), 0};
        const uint64_t masked = seq & state->masks[j];
        for (int i = 0; i < 8; ++i) {
            label[7 + i] = uint8_t(masked >> (8 * (7 - i)));
        }
        const uint8_t* parent = j == 0 ? state->root : state->level[j - 1];
        // Derives one 32-byte block with a one-byte counter from the parent level's key, which is
        // the root for level 1.
        const int rc = kdfTreeWithHmac(state->hmac, parent, 32, label, sizeof label, 1, 32, 0, 32,
                                       state->level[j]);
        if (rc != TV_CRYPT_OK) {
            // A failure leaves level[] partly rewritten, so the cache is marked invalid.
            state->flags &= ~kCacheValid;
            return rc;
        }
    }
    std::memcpy(out, state->level[2], 32);
    state->last = seq;
    state->flags |= kCacheValid;
    return TV_CRYPT_OK;
}
