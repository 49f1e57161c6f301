// VKO key agreement: the published examples for both parties, and the argument rules (selectors
// by key size, UKM forms, lengths, invalid peer points).
#include <gtest/gtest.h>

#include "ec_test_util.h"
#include "src/ec/ec_curves.h"

using namespace ectest;

namespace {

// The 64-byte buffer holds the largest agreed key. An empty UKM is passed as a null pointer. On
// success the result is cut to the reported length and on failure it is empty, so size checks also
// catch errors; rc is written only when given.
Bytes vko(int selector, tv_crypt_ec_key* key, const Bytes& peer, const Bytes& ukm,
          int* rc = nullptr) {
    Bytes out(64);
    size_t len = out.size();
    const int result =
        tv_crypt_ec_vko(selector, key, peer.data(), peer.size(), ukm.empty() ? nullptr : ukm.data(),
                        ukm.size(), out.data(), &len);
    if (rc != nullptr) {
        *rc = result;
    }
    out.resize(result == TV_CRYPT_OK ? len : 0);
    return out;
}

}  // namespace

TEST(EcVkoTest, PublishedExamplesAgreeFromBothSides) {
    const auto records = readVectors("ec_vko_vectors.txt");
    ASSERT_FALSE(records.empty());
    Context context;
    for (const auto& v : records) {
        const int curve = std::stoi(v.at("curve"));
        // n is the private key length on this curve; qa and qb are full public points.
        const size_t n = tv_crypt_paramset_size(curve);
        const Bytes ukm = fromHex(v.at("ukm"));
        const Bytes da = fromHex(v.at("da")), qa = fromHex(v.at("qa"));
        const Bytes db = fromHex(v.at("db")), qb = fromHex(v.at("qb"));
        Key a, b;
        ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, curve, &a.key), TV_CRYPT_OK);
        ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, curve, &b.key), TV_CRYPT_OK);
        // Setting each pair with the check flag proves the public keys match the private ones.
        ASSERT_EQ(tv_crypt_ec_key_set(a.key, qa.data(), qa.size(), da.data(), n, 1), TV_CRYPT_OK);
        // Party b gets only its private key, so its public point is derived.
        ASSERT_EQ(tv_crypt_ec_key_set(b.key, nullptr, 0, db.data(), n, 1), TV_CRYPT_OK);
        for (const char* field : {"kek1", "kek2"}) {
            if (v.count(field) == 0) {
                continue;
            }
            SCOPED_TRACE(field);
            // The selector is the digit at index 3 of the field name, so "kek1" gives 1 and "kek2"
            // gives 2. Each party combines its own private key with the other's public point, and
            // both must reach the same key.
            const int selector = field[3] - '0';
            const Bytes expected = fromHex(v.at(field));
            EXPECT_EQ(toHex(vko(selector, a.key, qb, ukm)), toHex(expected));
            EXPECT_EQ(toHex(vko(selector, b.key, qa, ukm)), toHex(expected));
        }
    }
}

TEST(EcVkoTest, ArgumentRules) {
    Context context;
    Key k256, k512, peer256, peer512, empty;
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, 43, &k256.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_generate(k256.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, 74, &k512.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_generate(k512.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, 43, &peer256.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_generate(peer256.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, 74, &peer512.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_generate(peer512.key), TV_CRYPT_OK);
    // The key called empty is never generated, so it has no private part.
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, 43, &empty.key), TV_CRYPT_OK);
    // Public points are two coordinates each, so 64 bytes for the 256-bit peer and 128 bytes for
    // the 512-bit peer.
    Bytes p256(64), p512(128);
    size_t len = p256.size();
    ASSERT_EQ(tv_crypt_ec_key_get_public(peer256.key, p256.data(), &len), TV_CRYPT_OK);
    len = p512.size();
    ASSERT_EQ(tv_crypt_ec_key_get_public(peer512.key, p512.data(), &len), TV_CRYPT_OK);
    const Bytes ukm = fromHex("0102030405060708");

    struct Case {
        const char* what;
        int selector;
        tv_crypt_ec_key* key;
        Bytes peer;
        Bytes ukm;
        int expected;
        size_t size;
    };
    Bytes offCurve = p256;
    // Byte 40 lies in the Y half of the 64-byte point, so flipping one of its bits moves the point
    // off the curve.
    offCurve[40] ^= 1;
    const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(43);
    Bytes g(64), minusG(64);
    for (size_t i = 0; i < 32; ++i) {
        // Each limb holds 8 little-endian bytes, so byte i is limb i/8 shifted right by 8*(i%8).
        // For example, byte 9 is bits 8..15 of limb 1.
        g[i] = minusG[i] = static_cast<uint8_t>(c.gx[i / 8] >> (8 * (i % 8)));
        g[32 + i] = static_cast<uint8_t>(c.gy[i / 8] >> (8 * (i % 8)));
    }
    tv_crypt::ec::Limb negY[4];
    // negY = p - gy, so minusG is (gx, p - gy), the negation of the base point. Both G and -G must
    // be rejected as a peer.
    tv_crypt::ec::subN<4>(negY, c.p.m, c.gy);
    for (size_t i = 0; i < 32; ++i) {
        minusG[32 + i] = static_cast<uint8_t>(negY[i / 8] >> (8 * (i % 8)));
    }
    // On the 256-bit key, selectors 0, 1 and 3 give 32 bytes and selector 2 is refused. On the
    // 512-bit key, only 1 and 2 work, giving 32 and 64 bytes. Selector 4 is unsupported, and the
    // UKM may be at most n bytes and not all zero.
    const Case cases[] = {
        {"2001", 0, k256.key, p256, ukm, TV_CRYPT_OK, 32},
        {"2012-256", 1, k256.key, p256, ukm, TV_CRYPT_OK, 32},
        {"test S-box", 3, k256.key, p256, ukm, TV_CRYPT_OK, 32},
        {"512-bit hash on a 256-bit key", 2, k256.key, p256, ukm, TV_CRYPT_ERR_INVALID_ARGUMENT, 0},
        {"selector 4", 4, k256.key, p256, ukm, TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM, 0},
        {"512 key, 256", 1, k512.key, p512, ukm, TV_CRYPT_OK, 32},
        {"512 key, 512", 2, k512.key, p512, ukm, TV_CRYPT_OK, 64},
        {"512 key, 2001", 0, k512.key, p512, ukm, TV_CRYPT_ERR_INVALID_ARGUMENT, 0},
        {"512 key, test S-box", 3, k512.key, p512, ukm, TV_CRYPT_ERR_INVALID_ARGUMENT, 0},
        {"no private part", 1, empty.key, p256, ukm, TV_CRYPT_ERR_NOT_INITIALIZED, 0},
        {"zero UKM", 1, k256.key, p256, Bytes(8, 0), TV_CRYPT_ERR_INVALID_ARGUMENT, 0},
        {"UKM longer than n", 1, k256.key, p256, Bytes(33, 1), TV_CRYPT_ERR_INVALID_LENGTH, 0},
        {"n-byte UKM", 1, k256.key, p256, Bytes(32, 0xff), TV_CRYPT_OK, 32},
        {"short peer", 1, k256.key, Bytes(p256.begin(), p256.end() - 1), ukm,
         TV_CRYPT_ERR_INVALID_LENGTH, 0},
        {"512-bit peer", 1, k256.key, p512, ukm, TV_CRYPT_ERR_INVALID_LENGTH, 0},
        {"peer off the curve", 1, k256.key, offCurve, ukm, TV_CRYPT_ERR_INVALID_KEY, 0},
        {"peer G", 1, k256.key, g, ukm, TV_CRYPT_ERR_INVALID_KEY, 0},
        {"peer -G", 1, k256.key, minusG, ukm, TV_CRYPT_ERR_INVALID_KEY, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        int rc = -1;
        const Bytes out = vko(t.selector, t.key, t.peer, t.ukm, &rc);
        EXPECT_EQ(rc, t.expected);
        EXPECT_EQ(out.size(), t.size);
        // Each successful case also checks the size query. A null output reports the needed length
        // with OK, and a buffer one byte short, such as 31 for a 32-byte key, fails with
        // INVALID_LENGTH but still reports the needed size.
        if (t.expected == TV_CRYPT_OK) {
            size_t need = 0;
            EXPECT_EQ(tv_crypt_ec_vko(t.selector, t.key, t.peer.data(), t.peer.size(), t.ukm.data(),
                                      t.ukm.size(), nullptr, &need),
                      TV_CRYPT_OK);
            EXPECT_EQ(need, t.size);
            Bytes small(t.size - 1);
            size_t cap = small.size();
            EXPECT_EQ(tv_crypt_ec_vko(t.selector, t.key, t.peer.data(), t.peer.size(), t.ukm.data(),
                                      t.ukm.size(), small.data(), &cap),
                      TV_CRYPT_ERR_INVALID_LENGTH);
            EXPECT_EQ(cap, t.size);
        }
    }
    size_t cap = 32;
    Bytes out(32);
    // These checks cover a null key, a null peer with a non-zero length, a null UKM with length 8,
    // and a null length pointer; each is an invalid argument.
    EXPECT_EQ(tv_crypt_ec_vko(1, nullptr, p256.data(), 64, nullptr, 0, out.data(), &cap),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tv_crypt_ec_vko(1, k256.key, nullptr, 64, nullptr, 0, out.data(), &cap),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tv_crypt_ec_vko(1, k256.key, p256.data(), 64, nullptr, 8, out.data(), &cap),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tv_crypt_ec_vko(1, k256.key, p256.data(), 64, nullptr, 0, out.data(), nullptr),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    // Absent, empty and one-byte 1 UKMs are the same UKM 1; another UKM gives another key.
    const Bytes one = vko(1, k256.key, p256, Bytes{1});
    // cap is reset before each call because the previous call overwrote it with the result length.
    cap = 32;
    ASSERT_EQ(tv_crypt_ec_vko(1, k256.key, p256.data(), 64, nullptr, 0, out.data(), &cap),
              TV_CRYPT_OK);
    EXPECT_EQ(out, one);
    const uint8_t unused = 0;
    cap = 32;
    // A non-null UKM pointer with zero length counts as an empty UKM, so it must also give the
    // UKM-1 result.
    ASSERT_EQ(tv_crypt_ec_vko(1, k256.key, p256.data(), 64, &unused, 0, out.data(), &cap),
              TV_CRYPT_OK);
    EXPECT_EQ(out, one);
    EXPECT_NE(vko(1, k256.key, p256, Bytes{2}), one);
}
