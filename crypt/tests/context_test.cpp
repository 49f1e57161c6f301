// Context creation: the callback record's rules and the failure that leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tv_crypt.h"

namespace {
// Fills the request with one fixed byte and reports success.
int goodRng(uint8_t* buffer, size_t length) {
    std::memset(buffer, 0x5a, length);
    return 0;
}
// Any nonzero return is treated as failure; here every call fails.
int failingRng(uint8_t*, size_t) {
    return 1;
}
// Raised by each countingMalloc and lowered by each countingFree. Zero at the end means every
// allocation made through the callbacks was released.
int g_allocations = 0;
void* countingMalloc(size_t size) {
    ++g_allocations;
    return std::malloc(size);
}
void countingFree(void* p) {
    --g_allocations;
    std::free(p);
}
}  // namespace

TEST(ContextTest, CallbackRecordRules) {
    struct Case {
        tv_crypt_callbacks callbacks;
        int expected;
    };
    // The rules these cases pin down: all null is accepted, the first function alone is accepted,
    // and the second function without the first is refused. The allocator hooks are accepted only
    // as a pair.
    const Case cases[] = {
        {{nullptr, nullptr, nullptr, nullptr}, TV_CRYPT_OK},
        {{goodRng, nullptr, nullptr, nullptr}, TV_CRYPT_OK},
        {{goodRng, goodRng, countingMalloc, countingFree}, TV_CRYPT_OK},
        {{nullptr, goodRng, nullptr, nullptr}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {{goodRng, nullptr, countingMalloc, nullptr}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {{goodRng, nullptr, nullptr, countingFree}, TV_CRYPT_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        tv_crypt_ctx* ctx = nullptr;
        EXPECT_EQ(tv_crypt_ctx_new(&c.callbacks, &ctx), c.expected);
        // The output pointer is set exactly when creation succeeds, and free is called either way,
        // so it must accept null.
        EXPECT_EQ(ctx != nullptr, c.expected == TV_CRYPT_OK);
        tv_crypt_ctx_free(ctx);
    }
    EXPECT_EQ(g_allocations, 0);
    tv_crypt_ctx* ctx = nullptr;
    // A null callback record or a null output pointer is refused; the first call rejects the
    // record even though ctx is valid.
    EXPECT_EQ(tv_crypt_ctx_new(nullptr, &ctx), TV_CRYPT_ERR_INVALID_ARGUMENT);
    const tv_crypt_callbacks none{};
    EXPECT_EQ(tv_crypt_ctx_new(&none, nullptr), TV_CRYPT_ERR_INVALID_ARGUMENT);
}

TEST(ContextTest, FailingRngLeavesOutputUntouchedAndFreesEverything) {
    const tv_crypt_callbacks callbacks{failingRng, nullptr, countingMalloc, countingFree};
    // A pointer that is never dereferenced; it shows whether a failed creation writes to the
    // output.
    auto* sentinel = reinterpret_cast<tv_crypt_ctx*>(0x1234);
    tv_crypt_ctx* ctx = sentinel;
    EXPECT_EQ(tv_crypt_ctx_new(&callbacks, &ctx), TV_CRYPT_ERR_RNG_FAILED);
    EXPECT_EQ(ctx, sentinel);
    // The failed creation must have freed, through countingFree, everything it allocated through
    // countingMalloc.
    EXPECT_EQ(g_allocations, 0);
    tv_crypt_ctx_free(nullptr);
}
