// Hashes and HMAC against libgcrypt and nettle: every message length 0..300 and a few of several
// megabytes, fed whole and in random pieces.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <nettle/gosthash94.h>
#include <nettle/hmac.h>
#include <nettle/nettle-meta.h>
#include <nettle/streebog.h>

#include <random>

#include "hash_test_util.h"

using namespace hashtest;

namespace {

// Each entry pairs one of our hash types with the matching libgcrypt algorithm and nettle
// descriptor, so every input is checked against two independent implementations.
struct Oracle {
    int type;
    int gcryptAlgo;
    const nettle_hash* nettle;
};

// The table lists four hashes: both GOST R 34.11-94 parameter sets and Streebog-256 and -512.
const Oracle kOracles[] = {
    {TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO, GCRY_MD_GOSTR3411_CP, &nettle_gosthash94cp},
    {TV_CRYPT_HASH_STREEBOG_256, GCRY_MD_STRIBOG256, &nettle_streebog256},
    {TV_CRYPT_HASH_STREEBOG_512, GCRY_MD_STRIBOG512, &nettle_streebog512},
    {TV_CRYPT_HASH_GOSTR3411_94_TEST, GCRY_MD_GOSTR3411_94, &nettle_gosthash94},
};

Bytes gcryptDigest(int algo, const Bytes* key, const Bytes& data) {
    gcry_md_hd_t md = nullptr;
    // A non-null key switches the handle to HMAC mode; with a null key it is a plain digest.
    EXPECT_EQ(gcry_md_open(&md, algo, key != nullptr ? GCRY_MD_FLAG_HMAC : 0), 0u);
    if (key != nullptr) {
        EXPECT_EQ(gcry_md_setkey(md, key->data(), key->size()), 0u);
    }
    gcry_md_write(md, data.data(), data.size());
    // gcry_md_read's pointer stays valid only until gcry_md_close, so the digest is copied first.
    const unsigned char* digest = gcry_md_read(md, algo);
    Bytes out(digest, digest + gcry_md_get_algo_dlen(algo));
    gcry_md_close(md);
    return out;
}

Bytes nettleDigest(const nettle_hash* hash, const Bytes& data) {
    // nettle's generic hash interface needs a caller-allocated context of context_size bytes.
    std::vector<uint8_t> ctx(hash->context_size);
    hash->init(ctx.data());
    hash->update(ctx.data(), data.size(), data.data());
    Bytes out(hash->digest_size);
    hash->digest(ctx.data(), out.size(), out.data());
    return out;
}

Bytes nettleHmac(const nettle_hash* hash, const Bytes& key, const Bytes& data) {
    // nettle's HMAC keeps separate outer, inner and working contexts, all sized for the underlying
    // hash.
    std::vector<uint8_t> outer(hash->context_size), inner(hash->context_size),
        state(hash->context_size);
    hmac_set_key(outer.data(), inner.data(), state.data(), hash, key.size(), key.data());
    hmac_update(state.data(), hash, data.size(), data.data());
    Bytes out(hash->digest_size);
    hmac_digest(outer.data(), inner.data(), state.data(), hash, out.size(), out.data());
    return out;
}

// Pieces are added until their sum reaches total, so the last one may overshoot; with total 10,
// pieces 2 and 140 stop at 142. About a third of the pieces are 0 to 3 bytes, which includes
// zero-length updates, and the rest are 0 to 149 bytes.
std::vector<size_t> randomPieces(std::mt19937& rng, size_t total) {
    std::vector<size_t> pieces;
    size_t sum = 0;
    while (sum < total) {
        const size_t piece = rng() % 3 == 0 ? rng() % 4 : rng() % 150;
        pieces.push_back(piece);
        sum += piece;
    }
    return pieces;
}

class HashPeerTest : public ::testing::Test {
protected:
    // libgcrypt is initialised once for the whole suite before any test uses it.
    static void SetUpTestSuite() { ASSERT_NE(gcry_check_version(nullptr), nullptr); }
    CtxPtr m_ctx = makeContext();
    // The fixed seed makes every data length, key and split reproducible between runs.
    std::mt19937 m_rng{20240601};
};

TEST_F(HashPeerTest, EveryShortLength) {
    for (const Oracle& o : kOracles) {
        // Lengths 0 to 300 cross several block boundaries of both the 32-byte and 64-byte block
        // hashes.
        for (size_t n = 0; n <= 300; ++n) {
            SCOPED_TRACE("type " + std::to_string(o.type) + ", " + std::to_string(n) + " bytes");
            const Bytes data = tvtest::randomBytes(n, m_rng);
            const Bytes expected = gcryptDigest(o.gcryptAlgo, nullptr, data);
            // The two oracles are compared with each other first, so a disagreement between them
            // is not blamed on our code.
            ASSERT_EQ(nettleDigest(o.nettle, data), expected) << "the oracles disagree";
            ASSERT_EQ(ourHash(m_ctx.get(), o.type, data), expected);
            ASSERT_EQ(ourHash(m_ctx.get(), o.type, data, randomPieces(m_rng, n)), expected);
        }
    }
}

TEST_F(HashPeerTest, SeveralMegabytes) {
    // The odd 17 bytes leave a partial final block after millions of full ones.
    const Bytes data = tvtest::randomBytes(3 * 1024 * 1024 + 17, m_rng);
    for (const Oracle& o : kOracles) {
        SCOPED_TRACE(o.type);
        const Bytes expected = gcryptDigest(o.gcryptAlgo, nullptr, data);
        EXPECT_EQ(nettleDigest(o.nettle, data), expected);
        EXPECT_EQ(ourHash(m_ctx.get(), o.type, data), expected);
        EXPECT_EQ(ourHash(m_ctx.get(), o.type, data, randomPieces(m_rng, data.size() / 4)),
                  expected);
    }
}

TEST_F(HashPeerTest, HmacAgainstBoth) {
    for (const Oracle& o : kOracles) {
        for (int i = 0; i < 120; ++i) {
            // Keys of 1..100 bytes cross both block sizes; data of 0..300 bytes.
            const Bytes key = tvtest::randomBytes(1 + m_rng() % 100, m_rng);
            const Bytes data = tvtest::randomBytes(m_rng() % 301, m_rng);
            SCOPED_TRACE("type " + std::to_string(o.type) + ", key " + std::to_string(key.size()) +
                         ", data " + std::to_string(data.size()));
            // Here nettle gives the expected value and libgcrypt is checked against it, reversing
            // the roles used in the digest tests.
            const Bytes expected = nettleHmac(o.nettle, key, data);
            ASSERT_EQ(gcryptDigest(o.gcryptAlgo, &key, data), expected) << "the oracles disagree";
            ASSERT_EQ(ourHmac(m_ctx.get(), o.type, key, data), expected);
            ASSERT_EQ(ourHmac(m_ctx.get(), o.type, key, data, randomPieces(m_rng, data.size())),
                      expected);
        }
    }
    const Bytes key = tvtest::randomBytes(32, m_rng);
    // A 2 MB message checks HMAC's long-input path with a fixed 32-byte key.
    const Bytes data = tvtest::randomBytes(2 * 1024 * 1024 + 5, m_rng);
    for (const Oracle& o : kOracles) {
        EXPECT_EQ(ourHmac(m_ctx.get(), o.type, key, data), nettleHmac(o.nettle, key, data));
    }
}

}  // namespace
