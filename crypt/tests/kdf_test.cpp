// KDF_TREE and TLSTREE: published vectors (every offset and piece of the output), the argument
// limits, and TLSTREE's caching and mask rules against a libgcrypt HMAC-Streebog composition.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

using namespace tvtest;

namespace {

// Builds label || 0x00 || seed, the block that KDF_TREE takes as its label-and-seed argument.
Bytes labelBlock(const Bytes& label, const Bytes& seed) {
    Bytes b = label;
    b.push_back(0);
    b.insert(b.end(), seed.begin(), seed.end());
    return b;
}

// KDF_GOSTR3411_2012_256 from libgcrypt's HMAC: the independent check of the TLSTREE levels.
Bytes gcryptKdf256(const Bytes& key, const Bytes& label) {
    gcry_mac_hd_t h = nullptr;
    EXPECT_EQ(gcry_mac_open(&h, GCRY_MAC_HMAC_STRIBOG256, 0, nullptr), 0u);
    EXPECT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0u);
    // The MAC input is counter byte 1, then the label, then the output length in bits as two
    // big-endian bytes: 0x01 0x00 is 256. One iteration yields the 32 bytes that are wanted.
    const uint8_t one = 1;
    const uint8_t bits[2] = {0x01, 0x00};
    gcry_mac_write(h, &one, 1);
    gcry_mac_write(h, label.data(), label.size());
    gcry_mac_write(h, bits, 2);
    Bytes out(32);
    size_t len = out.size();
    EXPECT_EQ(gcry_mac_read(h, out.data(), &len), 0u);
    gcry_mac_close(h);
    return out;
}

// Each of the three levels keys the KDF with the previous level's key. The label is "levelN", a
// zero byte and the masked sequence number as 8 big-endian bytes. For example, 0x1234 under the
// Kuznyechik level-3 mask becomes 0x1200.
Bytes referenceTlstree(const Bytes& root, const uint64_t masks[3], uint64_t seq) {
    Bytes k = root;
    for (int j = 0; j < 3; ++j) {
        Bytes label = {'l', 'e', 'v', 'e', 'l', uint8_t('1' + j), 0};
        const uint64_t m = seq & masks[j];
        for (int i = 7; i >= 0; --i) {
            label.push_back(uint8_t(m >> (8 * i)));
        }
        k = gcryptKdf256(k, label);
    }
    return k;
}

// RFC 9189 masks.
const uint64_t kKuznyechikMasks[3] = {0xFFFFFFFF00000000ull, 0xFFFFFFFFFFF80000ull,
                                      0xFFFFFFFFFFFFFFC0ull};
const uint64_t kMagmaMasks[3] = {0xFFFFFFC000000000ull, 0xFFFFFFFFFE000000ull,
                                 0xFFFFFFFFFFFFF000ull};

// Resets the tree before freeing it, so every test tree goes through both calls.
struct TreeDeleter {
    void operator()(tv_crypt_tlstree* t) const {
        tv_crypt_tlstree_reset(t);
        tv_crypt_tlstree_free(t);
    }
};
using TreePtr = std::unique_ptr<tv_crypt_tlstree, TreeDeleter>;

TreePtr makeTree(tv_crypt_ctx* ctx) {
    tv_crypt_tlstree* t = nullptr;
    EXPECT_EQ(tv_crypt_tlstree_new(ctx, &t), TV_CRYPT_OK);
    return TreePtr(t);
}

// The 64-bit sequence number is passed as its low 32 bits followed by its high 32 bits. Out is
// always 32 bytes, and the call's status must equal expected.
Bytes derive(tv_crypt_tlstree* t, uint64_t seq, int expected = TV_CRYPT_OK) {
    Bytes out(32);
    EXPECT_EQ(
        tv_crypt_tlstree_derive(t, uint32_t(seq), uint32_t(seq >> 32), out.data(), out.size()),
        expected);
    return out;
}

}  // namespace

TEST(KdfTree, VectorsAtEveryOffset) {
    // Derivation needs no random source.
    auto ctx = makeContext(false);
    // num parses with strtol base 0, so L and r may be written in decimal or with a 0x prefix.
    for (const Record& r : readVectors("kdf_vectors.txt")) {
        SCOPED_TRACE(r.at("source"));
        const Bytes key = bytes(r, "key");
        const Bytes block = labelBlock(bytes(r, "label"), bytes(r, "seed"));
        const Bytes expected = bytes(r, "out");
        const uint64_t L = uint64_t(num(r, "L"));
        const unsigned rw = unsigned(num(r, "r"));
        for (uint64_t offset = 0; offset <= L; ++offset) {
            // Lengths 0, 1, 31 and the whole rest are tried at every offset. Combinations that
            // would run past L are skipped: for example, with L = 32, offset 2 skips 31 but runs
            // the rest, 30.
            for (const uint64_t length : {uint64_t(0), uint64_t(1), uint64_t(31), L - offset}) {
                if (offset + length > L) {
                    continue;
                }
                // One extra byte filled with 0xEE serves as a guard that must survive the call.
                Bytes out(size_t(length) + 1, 0xEE);
                ASSERT_EQ(tv_crypt_kdf_tree(ctx.get(), key.data(), key.size(), block.data(),
                                            block.size(), rw, L, offset, length, out.data()),
                          TV_CRYPT_OK);
                EXPECT_EQ(toHex(out.data(), size_t(length)),
                          toHex(expected.data() + offset, size_t(length)));
                EXPECT_EQ(out.back(), 0xEE) << "wrote past the asked length";
            }
        }
    }
}

TEST(KdfTree, ArgumentLimits) {
    auto ctx = makeContext(false);
    const Bytes key(32, 1);
    const Bytes block(17, 2);
    uint8_t out[64];
    struct Case {
        const char* name;
        unsigned r;
        uint64_t L, offset, length;
        size_t keyLength, blockLength;
        int expected;
    };
    // With r = 1 the counter takes one byte, so at most 255 blocks of 32 bytes can be made: 8160
    // is accepted and 8161 is not. With r = 2 the limit is higher. r must lie between 1 and 4. In
    // "past L", 40 + 32 = 72 exceeds 64. In "offset wraps", ~0 + 2 overflows to 1, which must
    // still be refused.
    const Case cases[] = {
        {"r 0", 0, 32, 0, 32, 32, 17, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"r 5", 5, 32, 0, 32, 32, 17, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"empty key", 1, 32, 0, 32, 0, 17, TV_CRYPT_ERR_INVALID_LENGTH},
        {"empty label", 1, 32, 0, 32, 32, 0, TV_CRYPT_ERR_INVALID_LENGTH},
        {"past L", 1, 64, 40, 32, 32, 17, TV_CRYPT_ERR_INVALID_LENGTH},
        {"length above L", 1, 32, 0, 64, 32, 17, TV_CRYPT_ERR_INVALID_LENGTH},
        {"offset above L", 1, 32, 33, 0, 32, 17, TV_CRYPT_ERR_INVALID_LENGTH},
        {"offset wraps", 1, 64, ~uint64_t(0), 2, 32, 17, TV_CRYPT_ERR_INVALID_LENGTH},
        {"r 1 L 8161", 1, 8161, 0, 32, 32, 17, TV_CRYPT_ERR_INVALID_LENGTH},
        {"r 1 L 8160", 1, 8160, 0, 32, 32, 17, TV_CRYPT_OK},
        {"r 2 L 8161", 2, 8161, 8128, 33, 32, 17, TV_CRYPT_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tv_crypt_kdf_tree(ctx.get(), key.data(), c.keyLength, block.data(), c.blockLength,
                                    c.r, c.L, c.offset, c.length, out),
                  c.expected)
            << c.name;
    }
    // A null key is an argument error even when every length is valid.
    EXPECT_EQ(tv_crypt_kdf_tree(ctx.get(), nullptr, 32, block.data(), 17, 1, 32, 0, 32, out),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
}

TEST(Tlstree, CachingFollowsTheMasks) {
    auto ctx = makeContext(false);
    std::mt19937 rng(17);
    const Bytes root = randomBytes(32, rng);
    auto t = makeTree(ctx.get());
    // Deriving before any key is set is refused.
    derive(t.get(), 0, TV_CRYPT_ERR_NOT_INITIALIZED);
    ASSERT_EQ(tv_crypt_tlstree_set_key(t.get(), root.data(), 32, kKuznyechikMasks), TV_CRYPT_OK);
    const Bytes k0 = derive(t.get(), 0);
    EXPECT_EQ(k0, referenceTlstree(root, kKuznyechikMasks, 0));
    // The Kuznyechik level-3 mask clears the low 6 bits, so numbers 0 to 63 share one key with 0.
    for (uint64_t s = 1; s < 64; ++s) {
        EXPECT_EQ(derive(t.get(), s), k0);
    }
    // Sequence numbers that change level 3, 2 and 1, jumps back and forth, and the top bits.
    for (const uint64_t s : {64ull, 65ull, 0x80000ull, 0x7FFFFull, 0x100000000ull, 0x100000040ull,
                             3ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull}) {
        EXPECT_EQ(derive(t.get(), s), referenceTlstree(root, kKuznyechikMasks, s)) << std::hex << s;
    }
    // A new key drops the cache even for a number used before.
    const Bytes other = randomBytes(32, rng);
    ASSERT_EQ(tv_crypt_tlstree_set_key(t.get(), other.data(), 32, kMagmaMasks), TV_CRYPT_OK);
    EXPECT_EQ(derive(t.get(), 3), referenceTlstree(other, kMagmaMasks, 3));
    EXPECT_EQ(derive(t.get(), 0x1000), referenceTlstree(other, kMagmaMasks, 0x1000));
    // A copy carries the state and its own lock.
    tv_crypt_tlstree* copy = nullptr;
    // The copy keeps the key, masks and cache of the source. After the source is reset, the copy
    // must still derive.
    ASSERT_EQ(tv_crypt_tlstree_dup(t.get(), &copy), TV_CRYPT_OK);
    TreePtr copyOwner(copy);
    EXPECT_EQ(derive(copy, 0x1001), referenceTlstree(other, kMagmaMasks, 0x1001));
    ASSERT_EQ(tv_crypt_tlstree_reset(t.get()), TV_CRYPT_OK);
    derive(t.get(), 0, TV_CRYPT_ERR_NOT_INITIALIZED);
    EXPECT_EQ(derive(copy, 0x2000), referenceTlstree(other, kMagmaMasks, 0x2000));
}

TEST(Tlstree, KeyAndMaskChecks) {
    auto ctx = makeContext(false);
    auto t = makeTree(ctx.get());
    const Bytes key(32, 3);
    struct Case {
        uint64_t masks[3];
        size_t keyLength;
        int expected;
    };
    // set_key must reject a mask that is not a run of ones from the top bit, one without the top
    // bit, levels given out of order, and a zero mask. All-ones masks are accepted.
    const Case cases[] = {
        {{kKuznyechikMasks[0], kKuznyechikMasks[1], kKuznyechikMasks[2]}, 32, TV_CRYPT_OK},
        {{kKuznyechikMasks[0], kKuznyechikMasks[1], kKuznyechikMasks[2]},
         31,
         TV_CRYPT_ERR_INVALID_LENGTH},
        {{0xFF00FF0000000000ull, kKuznyechikMasks[1], kKuznyechikMasks[2]},
         32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {{0x7FFFFFFF00000000ull, kKuznyechikMasks[1], kKuznyechikMasks[2]},
         32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {{kKuznyechikMasks[1], kKuznyechikMasks[0], kKuznyechikMasks[2]},
         32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {{0, kKuznyechikMasks[1], kKuznyechikMasks[2]}, 32, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {{~0ull, ~0ull, ~0ull}, 32, TV_CRYPT_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tv_crypt_tlstree_set_key(t.get(), key.data(), c.keyLength, c.masks), c.expected);
    }
    uint8_t out[32];
    // A derive output shorter than 32 bytes is refused.
    EXPECT_EQ(tv_crypt_tlstree_derive(t.get(), 0, 0, out, 16), TV_CRYPT_ERR_INVALID_LENGTH);
    tv_crypt_tlstree* same = t.get();
    EXPECT_EQ(tv_crypt_tlstree_dup(t.get(), &same), TV_CRYPT_ERR_INVALID_ARGUMENT);
}

// One state shared by threads gives every thread the key of its own sequence numbers.
TEST(Tlstree, SharedByThreads) {
    auto ctx = makeContext(false);
    const Bytes root(32, 0x77);
    auto t = makeTree(ctx.get());
    ASSERT_EQ(tv_crypt_tlstree_set_key(t.get(), root.data(), 32, kMagmaMasks), TV_CRYPT_OK);
    // Under the Magma masks these two numbers differ at level 2 (bit 25) and at level 3 (0x1000).
    // Alternating between them forces the shared cache to change on every call.
    const uint64_t seqs[2] = {0x1000, 0x2000000};
    const Bytes expected[2] = {referenceTlstree(root, kMagmaMasks, seqs[0]),
                               referenceTlstree(root, kMagmaMasks, seqs[1])};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i) {
        // (i + k) % 2 makes neighbouring threads ask for opposite numbers at each step, so the
        // threads contend over the shared cache.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                if (derive(t.get(), seqs[(i + k) % 2]) != expected[(i + k) % 2]) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
