// MGM's field multiplications: the carry-less-multiply form equals the bit-serial form, and both
// reduce by the right polynomial.
#include <gtest/gtest.h>

#include "../src/cipher/cipher_object.h"
#include "../src/cipher/gf_mul.h"
#include "../src/context.h"
#include "test_support.h"

using namespace tvtest;

TEST(GfMul, ReductionPolynomials) {
    // x^127 * x = x^128 = x^7 + x^2 + x + 1; x^63 * x = x^64 = x^4 + x^3 + x + 1.
    Bytes top128(16, 0);
    top128[0] = 0x80;
    Bytes x128(16, 0);
    x128[15] = 0x02;
    Bytes top64(8, 0);
    top64[0] = 0x80;
    Bytes x64(8, 0);
    x64[7] = 0x02;
    uint8_t out[16];
    tv_crypt::gfMul128Serial(top128.data(), x128.data(), out);
    EXPECT_EQ(toHex(out, 16), "00000000000000000000000000000087");
    tv_crypt::gfMul64Serial(top64.data(), x64.data(), out);
    EXPECT_EQ(toHex(out, 8), "000000000000001b");
}

TEST(GfMul, CarrylessEqualsSerial) {
    if (!__builtin_cpu_supports("pclmul")) {
        GTEST_SKIP() << "no carry-less multiply on this processor";
    }
    std::mt19937 rng(77);
    for (int i = 0; i < 2000; ++i) {
        const Bytes a = randomBytes(16, rng);
        const Bytes b = randomBytes(16, rng);
        uint8_t s[16];
        uint8_t c[16];
        tv_crypt::gfMul128Serial(a.data(), b.data(), s);
        tv_crypt::gfMul128Clmul(a.data(), b.data(), c);
        ASSERT_EQ(toHex(s, 16), toHex(c, 16));
        tv_crypt::gfMul64Serial(a.data(), b.data(), s);
        tv_crypt::gfMul64Clmul(a.data(), b.data(), c);
        ASSERT_EQ(toHex(s, 8), toHex(c, 8));
    }
}

// The running MGM sum, completed here as RFC 9058 completes it (the library has no final), gives
// the published tag: associated data, counters and multiplications are all in it.
TEST(GfMul, MgmSumCompletesToThePublishedTag) {
    auto ctx = makeContext();
    auto c = makeCipher(ctx.get(), TV_CRYPT_CIPHER_KUZNYECHIK);
    const Bytes key = hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
    const Bytes nonce = hex("1122334455667700ffeeddccbbaa9988");
    const Bytes aad =
        hex("0202020202020202010101010101010104040404040404040303030303030303ea0505050505050505");
    const Bytes pt = hex(
        "1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a112233445566778899aabbcc"
        "eeff0a002233445566778899aabbcceeff0a0011aabbcc");
    for (const bool withClmul : {false, true}) {
        ctx->has_clmul = withClmul && __builtin_cpu_supports("pclmul") ? 1 : 0;
        tv_crypt_mode_params p{};
        p.mode = TV_CRYPT_MODE_MGM;
        p.iv = nonce.data();
        p.iv_length = nonce.size();
        p.aad = aad.data();
        p.aad_length = aad.size();
        ASSERT_EQ(tv_crypt_cipher_encrypt_init(c.get(), key.data(), 32, &p), TV_CRYPT_OK);
        Bytes ct(pt.size());
        ASSERT_EQ(tv_crypt_cipher_encrypt(c.get(), pt.data(), ct.data(), pt.size()), TV_CRYPT_OK);
        // Completion: the partial last block zero-padded, then the length block, then E(sum).
        uint8_t last[16] = {};
        std::memcpy(last, c->segment, c->gammaPos);
        tv_crypt::mgmAbsorbBlock(c.get(), last);
        uint8_t lengths[16] = {};
        const uint64_t bits[2] = {aad.size() * 8, pt.size() * 8};
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 8; ++i) {
                lengths[8 * half + i] = uint8_t(bits[half] >> (8 * (7 - i)));
            }
        }
        tv_crypt::mgmAbsorbBlock(c.get(), lengths);
        uint8_t tag[16];
        tv_crypt::encryptBlock(c.get(), c->mgmSum, tag);
        EXPECT_EQ(toHex(tag, 16), "cf5d656f40c34f5c46e8bb0e29fcdb4c") << "clmul " << withClmul;
    }
}
