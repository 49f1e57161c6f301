// Hash objects and HMAC: published vectors (fed whole, in pieces, through a copy and through the
// internal one-shot) and the calling conventions of the hash family.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "hash_test_util.h"
#include "src/hash/hash.h"

using namespace hashtest;

namespace {

const int kAllTypes[] = {TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO, TV_CRYPT_HASH_STREEBOG_256,
                         TV_CRYPT_HASH_STREEBOG_512, TV_CRYPT_HASH_GOSTR3411_94_TEST};

// Each row is type | message | expected hex, and each row is checked four ways: hashed whole,
// hashed in pieces, finished through a copy taken half-way, and hashed by the internal one-shot.
// Requiring at least 20 rows keeps a truncated or empty vector file from passing with nothing
// checked.
TEST(HashTest, PublishedVectors) {
    const CtxPtr ctx = makeContext();
    const auto rows = readTable("hash_vectors.txt");
    ASSERT_GE(rows.size(), 20u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3u);
        // An unknown name records a test failure and yields -1, which the library rejects as an
        // unsupported algorithm, so a misspelt type fails loudly instead of hashing under some
        // other type.
        const int type = typeByName(trim(row[0]));
        const Bytes message = parseMessage(row[1]);
        const std::string expected = trim(row[2]);
        SCOPED_TRACE(trim(row[0]) + " over " + std::to_string(message.size()) + " bytes");

        EXPECT_EQ(toHex(ourHash(ctx.get(), type, message)), expected);
        // Pieces that straddle the 32- and 64-byte blocks.
        EXPECT_EQ(toHex(ourHash(ctx.get(), type, message, {1, 30, 2, 33, 63, 65})), expected);

        // A copy taken half-way finishes like the original.
        tv_crypt_hash* raw = nullptr;
        // A new object still needs tv_crypt_hash_init before data counts; NewObjectNeedsInit shows
        // final refusing without it.
        ASSERT_EQ(tv_crypt_hash_new(ctx.get(), type, &raw), TV_CRYPT_OK);
        HashPtr hash(raw);
        ASSERT_EQ(tv_crypt_hash_init(hash.get()), TV_CRYPT_OK);
        // For an odd length the tail is the larger part: 3 bytes are split as 1 and 2. An empty
        // message gives two zero-length updates.
        const size_t half = message.size() / 2;
        tv_crypt_hash_update(hash.get(), message.data(), half);
        tv_crypt_hash* copyRaw = nullptr;
        // The copy takes the state after the first half, so both objects must need only the same
        // second half to reach the published digest.
        ASSERT_EQ(tv_crypt_hash_dup(hash.get(), &copyRaw), TV_CRYPT_OK);
        HashPtr copy(copyRaw);
        // The original is finished first and the copy afterwards, so the copy's digest is right
        // only if finishing the original left the copy's state untouched.
        for (tv_crypt_hash* h : {hash.get(), copy.get()}) {
            tv_crypt_hash_update(h, message.data() + half, message.size() - half);
            // 64 bytes fit the longest digest. Final overwrites length with the real size, 32 or
            // 64, and the resize drops the unused tail.
            Bytes out(64);
            size_t length = out.size();
            ASSERT_EQ(tv_crypt_hash_final(h, out.data(), &length), TV_CRYPT_OK);
            out.resize(length);
            EXPECT_EQ(toHex(out), expected);
        }

        // The one-shot takes no context and follows the same in/out length convention as the
        // object's final.
        Bytes oneShot(64);
        size_t length = oneShot.size();
        ASSERT_EQ(
            tv_crypt::hashOneShot(type, message.data(), message.size(), oneShot.data(), &length),
            TV_CRYPT_OK);
        oneShot.resize(length);
        EXPECT_EQ(toHex(oneShot), expected);
    }
}

// Each row is type | key hex | data hex | expected MAC hex. The MAC is computed once in one update
// and once fed as 3, 1, 5 bytes plus the rest.
TEST(HashTest, PublishedHmacVectors) {
    const CtxPtr ctx = makeContext();
    const auto rows = readTable("hmac_vectors.txt");
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        const int type = typeByName(trim(row[0]));
        const Bytes key = fromHex(trim(row[1]));
        const Bytes data = fromHex(trim(row[2]));
        EXPECT_EQ(toHex(ourHmac(ctx.get(), type, key, data)), trim(row[3]));
        EXPECT_EQ(toHex(ourHmac(ctx.get(), type, key, data, {3, 1, 5})), trim(row[3]));
    }
}

TEST(HashTest, CreationErrors) {
    const CtxPtr ctx = makeContext();
    tv_crypt_hash* hash = nullptr;
    // A null context and a null output pointer are argument errors, checked before the type is
    // looked at.
    EXPECT_EQ(tv_crypt_hash_new(nullptr, 1, &hash), TV_CRYPT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tv_crypt_hash_new(ctx.get(), 1, nullptr), TV_CRYPT_ERR_INVALID_ARGUMENT);
    // These type numbers are ones the library rejects. The hash constructor, the HMAC constructor
    // and the one-shot must all report the same unsupported-algorithm error for them.
    for (const int type : {-1, 4, 16}) {
        EXPECT_EQ(tv_crypt_hash_new(ctx.get(), type, &hash), TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM);
        tv_crypt_hmac* hmac = nullptr;
        EXPECT_EQ(tv_crypt_hmac_new(ctx.get(), type, &hmac), TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM);
        size_t length = 64;
        uint8_t out[64];
        // A zero-length input and a large enough buffer leave the type as the only thing wrong.
        // Because the length is zero, the buffer is never read as input.
        EXPECT_EQ(tv_crypt::hashOneShot(type, out, 0, out, &length),
                  TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM);
    }
    // No failed creation may write a pointer into the output.
    EXPECT_EQ(hash, nullptr);
    EXPECT_EQ(tv_crypt_hash_init(nullptr), TV_CRYPT_ERR_INVALID_ARGUMENT);
    size_t length = 32;
    EXPECT_EQ(tv_crypt_hash_final(nullptr, nullptr, &length), TV_CRYPT_ERR_INVALID_ARGUMENT);
    // update returns nothing, so a null object can only be ignored; the test just needs the call
    // to return.
    tv_crypt_hash_update(nullptr, nullptr, 5);  // no-op
    tv_crypt_hash_free(nullptr);
    tv_crypt_hmac_free(nullptr);
}

TEST(HashTest, OutputLengthConvention) {
    const CtxPtr ctx = makeContext();
    for (const int type : kAllTypes) {
        SCOPED_TRACE(type);
        // Streebog-512 yields 64 bytes; the other three types yield 32.
        const size_t size = type == TV_CRYPT_HASH_STREEBOG_512 ? 64 : 32;
        tv_crypt_hash* raw = nullptr;
        ASSERT_EQ(tv_crypt_hash_new(ctx.get(), type, &raw), TV_CRYPT_OK);
        HashPtr hash(raw);
        ASSERT_EQ(tv_crypt_hash_init(hash.get()), TV_CRYPT_OK);
        const uint8_t abc[] = {'a', 'b', 'c'};
        tv_crypt_hash_update(hash.get(), abc, 3);

        size_t length = 0;
        // A null output buffer with a length pointer asks for the size only. It must neither
        // finish the hash nor drop its state.
        EXPECT_EQ(tv_crypt_hash_final(hash.get(), nullptr, &length), TV_CRYPT_OK);  // size query
        EXPECT_EQ(length, size);
        EXPECT_EQ(tv_crypt_hash_final(hash.get(), nullptr, nullptr), TV_CRYPT_ERR_INVALID_ARGUMENT);
        uint8_t out[65];
        length = size - 1;
        // A buffer one byte short is refused, and length is set to the size that is needed: for
        // Streebog-512 it goes from 63 to 64.
        EXPECT_EQ(tv_crypt_hash_final(hash.get(), out, &length), TV_CRYPT_ERR_INVALID_LENGTH);
        EXPECT_EQ(length, size);
        // Neither call disturbed the state.
        length = sizeof out;
        // A 65-byte buffer is larger than any digest; final still reports only 32 or 64.
        ASSERT_EQ(tv_crypt_hash_final(hash.get(), out, &length), TV_CRYPT_OK);
        EXPECT_EQ(length, size);
        EXPECT_EQ(Bytes(out, out + size), ourHash(ctx.get(), type, Bytes(abc, abc + 3)));

        // After final the state is gone: updates are ignored and final refuses until init.
        tv_crypt_hash_update(hash.get(), abc, 3);
        length = sizeof out;
        // The update just before this was ignored, and final refuses until the object is
        // initialised again.
        EXPECT_EQ(tv_crypt_hash_final(hash.get(), out, &length), TV_CRYPT_ERR_NOT_INITIALIZED);
        ASSERT_EQ(tv_crypt_hash_init(hash.get()), TV_CRYPT_OK);
        length = sizeof out;
        ASSERT_EQ(tv_crypt_hash_final(hash.get(), out, &length), TV_CRYPT_OK);
        // init starts a fresh hash with no data, so the result must be the digest of the empty
        // message.
        EXPECT_EQ(Bytes(out, out + size), ourHash(ctx.get(), type, {}));

        // The one-shot follows the same convention.
        length = 0;
        // The one-shot answers the same size query and the same short-buffer error, reporting the
        // needed size.
        EXPECT_EQ(tv_crypt::hashOneShot(type, abc, 3, nullptr, &length), TV_CRYPT_OK);
        EXPECT_EQ(length, size);
        length = size - 1;
        EXPECT_EQ(tv_crypt::hashOneShot(type, abc, 3, out, &length), TV_CRYPT_ERR_INVALID_LENGTH);
        EXPECT_EQ(length, size);
    }
}

// On an object that was never initialised, update is ignored and final reports not-initialised.
TEST(HashTest, NewObjectNeedsInit) {
    const CtxPtr ctx = makeContext();
    for (const int type : kAllTypes) {
        tv_crypt_hash* raw = nullptr;
        ASSERT_EQ(tv_crypt_hash_new(ctx.get(), type, &raw), TV_CRYPT_OK);
        HashPtr hash(raw);
        const uint8_t byte = 1;
        tv_crypt_hash_update(hash.get(), &byte, 1);
        uint8_t out[64];
        size_t length = sizeof out;
        EXPECT_EQ(tv_crypt_hash_final(hash.get(), out, &length), TV_CRYPT_ERR_NOT_INITIALIZED);
    }
}

TEST(HashTest, DuplicateRules) {
    const CtxPtr ctx = makeContext();
    tv_crypt_hash* raw = nullptr;
    ASSERT_EQ(tv_crypt_hash_new(ctx.get(), TV_CRYPT_HASH_STREEBOG_256, &raw), TV_CRYPT_OK);
    HashPtr hash(raw);
    tv_crypt_hash* same = hash.get();
    // Duplicating into the pointer that already holds the source is rejected, as are a null output
    // pointer and a null source.
    EXPECT_EQ(tv_crypt_hash_dup(hash.get(), &same), TV_CRYPT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tv_crypt_hash_dup(hash.get(), nullptr), TV_CRYPT_ERR_INVALID_ARGUMENT);
    tv_crypt_hash* out = nullptr;
    EXPECT_EQ(tv_crypt_hash_dup(nullptr, &out), TV_CRYPT_ERR_INVALID_ARGUMENT);
    // A copy of an uninitialised object is uninitialised too.
    ASSERT_EQ(tv_crypt_hash_dup(hash.get(), &out), TV_CRYPT_OK);
    HashPtr copy(out);
    uint8_t digest[32];
    size_t length = sizeof digest;
    // The copy inherits the uninitialised state, so its final is refused just like the original's
    // would be.
    EXPECT_EQ(tv_crypt_hash_final(copy.get(), digest, &length), TV_CRYPT_ERR_NOT_INITIALIZED);
}

// The two GOST R 34.11-94 types differ only in parameter set. Here 100 bytes of 0x42 must hash
// differently under each.
TEST(HashTest, ParameterSetsDiffer) {
    const CtxPtr ctx = makeContext();
    const Bytes data(100, 0x42);
    EXPECT_NE(ourHash(ctx.get(), TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO, data),
              ourHash(ctx.get(), TV_CRYPT_HASH_GOSTR3411_94_TEST, data));
}

TEST(HmacTest, Conventions) {
    const CtxPtr ctx = makeContext();
    tv_crypt_hmac* raw = nullptr;
    EXPECT_EQ(tv_crypt_hmac_new(nullptr, 1, &raw), TV_CRYPT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tv_crypt_hmac_new(ctx.get(), 1, nullptr), TV_CRYPT_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(tv_crypt_hmac_new(ctx.get(), TV_CRYPT_HASH_STREEBOG_512, &raw), TV_CRYPT_OK);
    HmacPtr hmac(raw);
    const uint8_t key[4] = {1, 2, 3, 4};
    uint8_t out[64];
    size_t length = sizeof out;

    // Final before any init is refused.
    EXPECT_EQ(tv_crypt_hmac_final(hmac.get(), out, &length), TV_CRYPT_ERR_NOT_INITIALIZED);
    EXPECT_EQ(tv_crypt_hmac_init(nullptr, key, 4), TV_CRYPT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tv_crypt_hmac_init(hmac.get(), nullptr, 4), TV_CRYPT_ERR_INVALID_ARGUMENT);
    // A key pointer with zero length is a length error, not an argument error; a null key is the
    // argument error.
    EXPECT_EQ(tv_crypt_hmac_init(hmac.get(), key, 0), TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(tv_crypt_hmac_final(nullptr, out, &length), TV_CRYPT_ERR_INVALID_ARGUMENT);

    ASSERT_EQ(tv_crypt_hmac_init(hmac.get(), key, 4), TV_CRYPT_OK);
    // The message is the key bytes themselves, so the reference below passes the same four bytes
    // as both key and data.
    tv_crypt_hmac_update(hmac.get(), key, 4);
    length = 0;
    EXPECT_EQ(tv_crypt_hmac_final(hmac.get(), nullptr, &length), TV_CRYPT_OK);
    // A Streebog-512 HMAC is 64 bytes. The size query answers that, and a 63-byte buffer is
    // refused with 64 written back.
    EXPECT_EQ(length, 64u);
    length = 63;
    EXPECT_EQ(tv_crypt_hmac_final(hmac.get(), out, &length), TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(length, 64u);
    length = sizeof out;
    ASSERT_EQ(tv_crypt_hmac_final(hmac.get(), out, &length), TV_CRYPT_OK);
    EXPECT_EQ(Bytes(out, out + 64), ourHmac(ctx.get(), TV_CRYPT_HASH_STREEBOG_512,
                                            Bytes(key, key + 4), Bytes(key, key + 4)));
    // Inactive after final: updates ignored, final refused; a new init starts afresh.
    tv_crypt_hmac_update(hmac.get(), key, 4);
    EXPECT_EQ(tv_crypt_hmac_final(hmac.get(), out, &length), TV_CRYPT_ERR_NOT_INITIALIZED);
    // A new init with a different, 3-byte key and no update must give the HMAC of empty data under
    // that key, with nothing left over from the previous run.
    ASSERT_EQ(tv_crypt_hmac_init(hmac.get(), key, 3), TV_CRYPT_OK);
    length = sizeof out;
    ASSERT_EQ(tv_crypt_hmac_final(hmac.get(), out, &length), TV_CRYPT_OK);
    EXPECT_EQ(Bytes(out, out + 64),
              ourHmac(ctx.get(), TV_CRYPT_HASH_STREEBOG_512, Bytes(key, key + 3), {}));
}

// RFC 2104: a key longer than the block is replaced by its digest; a key of the block size is not.
TEST(HmacTest, LongKeysAreHashedFirst) {
    const CtxPtr ctx = makeContext();
    const Bytes data = {'d', 'a', 't', 'a'};
    struct Case {
        int type;
        size_t block;
    };
    // The Streebog types use 64-byte blocks and the GOST R 34.11-94 type uses 32-byte blocks, so
    // the key lengths tried are 65 and 64, or 33 and 32.
    for (const Case c : {Case{TV_CRYPT_HASH_STREEBOG_256, 64}, Case{TV_CRYPT_HASH_STREEBOG_512, 64},
                         Case{TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO, 32}}) {
        SCOPED_TRACE(c.type);
        // One byte over the block size must give the same MAC as keying with the key's digest.
        const Bytes longKey(c.block + 1, 0x0b);
        EXPECT_EQ(ourHmac(ctx.get(), c.type, longKey, data),
                  ourHmac(ctx.get(), c.type, ourHash(ctx.get(), c.type, longKey), data));
        const Bytes blockKey(c.block, 0x0b);
        // A key of exactly the block size is used as it is, so keying with its digest must give a
        // different MAC.
        EXPECT_NE(ourHmac(ctx.get(), c.type, blockKey, data),
                  ourHmac(ctx.get(), c.type, ourHash(ctx.get(), c.type, blockKey), data));
    }
}

}  // namespace

namespace {

// An allocator that counts live blocks and fails from a chosen allocation on.
int g_live = 0;
// Counts calls since the last reset; the counter is reset before each operation under test.
int g_allocations = 0;
int g_failAt = 0;  // 0: never
// When a call's number equals g_failAt, the allocator returns null and g_live is not incremented,
// so g_live counts only blocks actually handed out.
void* limitedMalloc(size_t size) {
    if (++g_allocations == g_failAt) {
        return nullptr;
    }
    ++g_live;
    return std::malloc(size);
}
void countedFree(void* p) {
    --g_live;
    std::free(p);
}

TEST(HashMemoryTest, ObjectsUseTheContextAllocatorAndFailCleanly) {
    // Only the allocation and free hooks are set; the other two callbacks are left null.
    const tv_crypt_callbacks callbacks{nullptr, nullptr, limitedMalloc, countedFree};
    tv_crypt_ctx* ctx = nullptr;
    ASSERT_EQ(tv_crypt_ctx_new(&callbacks, &ctx), TV_CRYPT_OK);
    // Blocks the context itself holds; after every failed or freed object, g_live must return to
    // this baseline.
    const int afterContext = g_live;
    // hash_new makes two blocks, hmac_new three, dup two: fail each one in turn.
    for (int failAt = 1; failAt <= 3; ++failAt) {
        g_allocations = 0;
        g_failAt = failAt;
        tv_crypt_hmac* hmac = nullptr;
        EXPECT_EQ(tv_crypt_hmac_new(ctx, TV_CRYPT_HASH_STREEBOG_256, &hmac),
                  TV_CRYPT_ERR_NO_MEMORY);
        EXPECT_EQ(hmac, nullptr);
        EXPECT_EQ(g_live, afterContext);
    }
    for (int failAt = 1; failAt <= 2; ++failAt) {
        g_allocations = 0;
        g_failAt = 0;
        tv_crypt_hash* hash = nullptr;
        // The source is built with failures off, and the counter is then reset so that failAt
        // counts only dup's own allocations.
        ASSERT_EQ(tv_crypt_hash_new(ctx, TV_CRYPT_HASH_GOSTR3411_94_TEST, &hash), TV_CRYPT_OK);
        g_allocations = 0;
        g_failAt = failAt;
        tv_crypt_hash* copy = nullptr;
        EXPECT_EQ(tv_crypt_hash_dup(hash, &copy), TV_CRYPT_ERR_NO_MEMORY);
        EXPECT_EQ(copy, nullptr);
        tv_crypt_hash_free(hash);
        EXPECT_EQ(g_live, afterContext);
    }
    g_failAt = 0;
    tv_crypt_hmac* hmac = nullptr;
    ASSERT_EQ(tv_crypt_hmac_new(ctx, TV_CRYPT_HASH_STREEBOG_512, &hmac), TV_CRYPT_OK);
    // A successful hmac_new holds exactly three blocks above the baseline.
    EXPECT_EQ(g_live, afterContext + 3);
    tv_crypt_hmac_free(hmac);
    tv_crypt_ctx_free(ctx);
    // Reaching zero after the context is freed shows that the context's own blocks also came
    // through these hooks.
    EXPECT_EQ(g_live, 0);
}

}  // namespace
