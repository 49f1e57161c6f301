// The masking DRBG and its plain Kuznyechik: the RFC 7801 block, known answers of an independent
// model, the reseed schedule, a failing rng at reseed, the state update of short requests, and
// many threads on one context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "src/context.h"
#include "src/drbg.h"
#include "src/drbg/plain_kuznyechik.h"
#include "test_support.h"
#include "tv_crypt.h"

namespace {

using tvtest::Bytes;
using tvtest::CtxPtr;
using tvtest::readTable;

Bytes fromHex(const std::string& hex) {
    return tvtest::hex(hex);
}

// rng whose calls are counted and which can be told to fail from a given call on.
std::atomic<int> g_rngCalls{0};
// Set so high that by default the rng never fails; tests lower it to script a failure.
std::atomic<int> g_failFromCall{1 << 30};
int scriptedRng(uint8_t* buffer, size_t length) {
    // Call numbers start at 1. The buffer is filled with the call number, converted to a byte, so
    // successive calls return different bytes.
    const int call = ++g_rngCalls;
    if (call >= g_failFromCall) {
        return 1;
    }
    std::memset(buffer, call, length);
    return 0;
}

class DrbgTest : public ::testing::Test {
protected:
    // Counters are reset per test, because the globals outlive each fixture.
    void SetUp() override {
        g_rngCalls = 0;
        g_failFromCall = 1 << 30;
        const tv_crypt_callbacks callbacks{scriptedRng, nullptr, nullptr, nullptr};
        tv_crypt_ctx* ctx = nullptr;
        ASSERT_EQ(tv_crypt_ctx_new(&callbacks, &ctx), TV_CRYPT_OK);
        m_ctx.reset(ctx);
        // Creating the context draws once from the rng; later counts in these tests are measured
        // from this 1.
        ASSERT_EQ(g_rngCalls, 1);  // the entropy input
    }
    // Direct access to the generator inside the context, so tests can read and set its key, V and
    // counter.
    tv_crypt::Drbg& drbg() { return m_ctx->drbg; }
    CtxPtr m_ctx;
};

// Encrypts one 16-byte block with the plain cipher; the block must be 16 bytes.
Bytes encryptBlock(const uint8_t key[32], const Bytes& block) {
    tv_crypt::PlainKuznyechik cipher;
    tv_crypt::plainKuznyechikSetKey(&cipher, key);
    Bytes out(16);
    tv_crypt::plainKuznyechikEncrypt(&cipher, block.data(), out.data());
    return out;
}

// Adds add to a 16-byte big-endian counter one increment at a time, carrying from the last byte.
// For example ... 00 ff plus 1 gives ... 01 00, and a carry out of the first byte wraps.
Bytes plus(const uint8_t v[16], unsigned add) {
    Bytes out(v, v + 16);
    for (unsigned i = 0; i < add; ++i) {
        for (size_t j = 16; j-- > 0;) {
            if (++out[j] != 0) {
                break;
            }
        }
    }
    return out;
}

TEST(PlainKuznyechikTest, PublishedBlock) {
    const auto rows = readTable("kuznyechik_vectors.txt");
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        const Bytes key = fromHex(row[0]);
        EXPECT_EQ(encryptBlock(key.data(), fromHex(row[1])), fromHex(row[2]));
    }
}

TEST(DrbgKnownAnswerTest, MatchesIndependentModel) {
    const auto rows = readTable("drbg_vectors.txt");
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        // Row columns: entropy, nonce, personalisation, expected key, expected V, comma-separated
        // request lengths, and all outputs concatenated.
        ASSERT_EQ(row.size(), 7u);
        const Bytes entropy = fromHex(row[0]);
        const Bytes nonce = fromHex(row[1]);
        const Bytes personalisation = fromHex(row[2]);
        // A zeroed context on the stack; only its generator is instantiated and used, and it is
        // uninstantiated at the end of the row.
        tv_crypt_ctx ctx{};
        ASSERT_EQ(tv_crypt::drbgInstantiate(&ctx.drbg, entropy.data(), nonce.data(),
                                            personalisation.data()),
                  TV_CRYPT_OK);
        EXPECT_EQ(Bytes(ctx.drbg.key, ctx.drbg.key + 32), fromHex(row[3]));
        EXPECT_EQ(Bytes(ctx.drbg.v, ctx.drbg.v + 16), fromHex(row[4]));
        Bytes outputs;
        std::stringstream lengths(row[5]);
        std::string length;
        // Each listed length is a separate generate call, so the state update between requests is
        // part of what is checked.
        while (std::getline(lengths, length, ',')) {
            Bytes out(std::stoul(length));
            ASSERT_EQ(tv_crypt::drbgGenerate(&ctx, out.data(), out.size()), TV_CRYPT_OK);
            outputs.insert(outputs.end(), out.begin(), out.end());
        }
        EXPECT_EQ(outputs, fromHex(row[6]));
        tv_crypt::drbgUninstantiate(&ctx.drbg);
    }
}

TEST_F(DrbgTest, ReseedsOnThe10001stCall) {
    uint8_t out[4];
    // The counter starts at 1, so after kDrbgReseedInterval calls it reads interval + 1, and none
    // of those calls reseeded.
    for (uint32_t call = 1; call <= tv_crypt::kDrbgReseedInterval; ++call) {
        ASSERT_EQ(tv_crypt::maskBytes(m_ctx.get(), out, sizeof out), TV_CRYPT_OK);
    }
    EXPECT_EQ(g_rngCalls, 1);  // the 10000th call did not reseed
    EXPECT_EQ(drbg().reseedCounter, tv_crypt::kDrbgReseedInterval + 1);
    // The next call sees the counter past the interval and reseeds first: one more rng call, and
    // the counter restarts so it reads 2 after this generate.
    ASSERT_EQ(tv_crypt::maskBytes(m_ctx.get(), out, sizeof out), TV_CRYPT_OK);
    EXPECT_EQ(g_rngCalls, 2);
    EXPECT_EQ(drbg().reseedCounter, 2u);
}

TEST_F(DrbgTest, FailingRngAtReseedFallsBackToTheSystem) {
    g_failFromCall = 2;
    // Puts the generator in the reseed-due state directly, instead of making the calls.
    drbg().reseedCounter = tv_crypt::kDrbgReseedInterval + 1;  // as after 10000 calls
    const Bytes keyBefore(drbg().key, drbg().key + 32);
    uint8_t out[16];
    EXPECT_EQ(tv_crypt::maskBytes(m_ctx.get(), out, sizeof out), TV_CRYPT_OK);
    // With the rng failing from call 2, the reseed tries it ten times and then falls back to the
    // system source. The mask still succeeds, the counter restarts and the key changes.
    EXPECT_EQ(g_rngCalls, 1 + 10);  // ten attempts, then the operating system
    EXPECT_EQ(drbg().reseedCounter, 2u);
    EXPECT_NE(Bytes(drbg().key, drbg().key + 32), keyBefore);
}

// A request consumes whole counter blocks, then the update moves Key and V on three more blocks.
TEST_F(DrbgTest, ShortRequestsStillUpdateTheState) {
    struct Case {
        size_t length;
        unsigned blocks;
    };
    // Lengths 4 and 16 take one block, 17 takes two, and 0 takes none. Each case starts from the
    // state the previous one left.
    for (const Case c : {Case{4, 1}, Case{16, 1}, Case{17, 2}, Case{0, 0}}) {
        SCOPED_TRACE(c.length);
        uint8_t key[32];
        uint8_t v[16];
        std::memcpy(key, drbg().key, sizeof key);
        std::memcpy(v, drbg().v, sizeof v);
        const uint32_t counter = drbg().reseedCounter;

        Bytes out(c.length);
        ASSERT_EQ(tv_crypt::maskBytes(m_ctx.get(), out.data(), out.size()), TV_CRYPT_OK);
        Bytes expected;
        // Output block b is E(key, V + b). For 17 bytes that is E(V+1) and E(V+2), cut to 17
        // bytes.
        for (unsigned b = 1; b <= c.blocks; ++b) {
            const Bytes block = encryptBlock(key, plus(v, b));
            expected.insert(expected.end(), block.begin(), block.end());
        }
        expected.resize(c.length);
        EXPECT_EQ(out, expected);

        // After the output blocks the update uses the next three counters. For 17 bytes the new
        // key is E(V+3) followed by E(V+4), and the new V is E(V+5); even 0 bytes moves the state
        // using V+1 to V+3.
        Bytes newKey = encryptBlock(key, plus(v, c.blocks + 1));
        const Bytes secondHalf = encryptBlock(key, plus(v, c.blocks + 2));
        newKey.insert(newKey.end(), secondHalf.begin(), secondHalf.end());
        EXPECT_EQ(Bytes(drbg().key, drbg().key + 32), newKey);
        EXPECT_EQ(Bytes(drbg().v, drbg().v + 16), encryptBlock(key, plus(v, c.blocks + 3)));
        EXPECT_EQ(drbg().reseedCounter, counter + 1);
    }
}

TEST_F(DrbgTest, RefusesNullBufferAndContextWithoutRng) {
    // A null buffer is refused even with a nonzero length. A context with no rng, or no context at
    // all, reports that the rng is missing.
    EXPECT_EQ(tv_crypt::maskBytes(m_ctx.get(), nullptr, 4), TV_CRYPT_ERR_INVALID_ARGUMENT);
    const tv_crypt_callbacks none{};
    tv_crypt_ctx* ctx = nullptr;
    ASSERT_EQ(tv_crypt_ctx_new(&none, &ctx), TV_CRYPT_OK);
    const CtxPtr plain(ctx);
    uint8_t out[4];
    EXPECT_EQ(tv_crypt::maskBytes(plain.get(), out, sizeof out), TV_CRYPT_ERR_RNG_NOT_SET);
    EXPECT_EQ(tv_crypt::maskBytes(nullptr, out, sizeof out), TV_CRYPT_ERR_RNG_NOT_SET);
}

// Threads drawing masks at once: every call counts, the reseed included, and no two draws repeat.
TEST_F(DrbgTest, ThreadsShareOneGenerator) {
    // 4 threads times 3000 calls is 12000, which crosses the reseed interval exactly once from the
    // starting counter of 1.
    constexpr int kThreads = 4;
    constexpr int kCalls = 3000;
    std::vector<std::vector<Bytes>> drawn(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Bytes out(16);
                if (tv_crypt::maskBytes(m_ctx.get(), out.data(), out.size()) != TV_CRYPT_OK) {
                    ++failures;
                }
                // Each thread appends only to its own vector, so no lock is needed on the results.
                drawn[t].push_back(out);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(g_rngCalls, 2);  // one reseed in 12000 calls
    // The counter reaches interval + 1 after kDrbgReseedInterval calls, restarts at 2 on the
    // reseeding call, and then counts the remaining 12000 - interval - 1 calls, giving 1 + 12000 -
    // interval.
    EXPECT_EQ(drbg().reseedCounter, 1u + kThreads * kCalls - tv_crypt::kDrbgReseedInterval);
    std::vector<Bytes> all;
    for (const auto& perThread : drawn) {
        all.insert(all.end(), perThread.begin(), perThread.end());
    }
    // After sorting, any repeated 16-byte draw sits next to its twin, so adjacent_find finds it.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
