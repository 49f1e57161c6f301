// Rules of the GOST key API: argument and length checks, key states, refusal of bad points and
// signatures, the hash edge values, and uniform scalar draws (rejection, never reduction mod q).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "ec_test_util.h"
#include "src/ec/ec_curves.h"
#include "src/ec/ec_key.h"

using namespace ectest;

namespace {

// Ids accepted by key_new: 42 to 45 have 32-byte values and 74 to 76 have 64-byte values,
// according to tv_crypt_paramset_size below.
const int kCurves[] = {42, 43, 44, 45, 74, 75, 76};

// Plain big-endian hex of a curve constant as n little-endian bytes.
Bytes limbsToLe(const tv_crypt::ec::Limb* limbs, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        // Byte i comes from limb i / 8, shifted by 8 * (i % 8), which assumes eight bytes per
        // limb. With n = 32, limbs 0 to 3 are read lowest byte first.
        out[i] = static_cast<uint8_t>(limbs[i / 8] >> (8 * (i % 8)));
    }
    return out;
}

// Adds a small value to a little-endian number (no overflow in the tests' use).
Bytes plus(Bytes v, unsigned add) {
    // Carries upward from byte 0 and stops once no carry remains, so ff 00 plus 1 gives 00 01. A
    // carry out of the top byte is dropped.
    for (size_t i = 0; i < v.size() && add != 0; ++i) {
        const unsigned s = v[i] + add;
        v[i] = static_cast<uint8_t>(s);
        add = s >> 8;
    }
    return v;
}

Bytes makeKey(tv_crypt_ctx* ctx, int curve, Key& key) {
    EXPECT_EQ(tv_crypt_ec_key_new(ctx, TV_CRYPT_EC_KIND_GOST, curve, &key.key), TV_CRYPT_OK);
    EXPECT_EQ(tv_crypt_ec_key_generate(key.key), TV_CRYPT_OK);
    size_t len = 0;
    // Two-call length convention: a null buffer only reports the needed length, and the second
    // call fills the buffer.
    EXPECT_EQ(tv_crypt_ec_key_get_public(key.key, nullptr, &len), TV_CRYPT_OK);
    Bytes pub(len);
    EXPECT_EQ(tv_crypt_ec_key_get_public(key.key, pub.data(), &len), TV_CRYPT_OK);
    return pub;
}

// A source that hands out queued byte strings, then fails.
std::deque<Bytes> g_queue;
int queuedRng(uint8_t* buffer, size_t length) {
    // Fails when the queue is empty or when the next string's length differs from the request. A
    // test therefore sees exactly which draws are made and their sizes, and any extra draw fails.
    if (g_queue.empty() || g_queue.front().size() != length) {
        return 1;
    }
    std::memcpy(buffer, g_queue.front().data(), length);
    g_queue.pop_front();
    return 0;
}

}  // namespace

TEST(EcApiTest, ObjectsAndSizes) {
    Context context;
    tv_crypt_ec_key* key = nullptr;
    struct Case {
        int kind;
        int paramset;
        int expected;
    };
    // Kind 1 is accepted and kind 2 is unsupported. The ids just outside both ranges (41, 46, 73,
    // 77) and the 512-bit test curve are refused, while the 2001 test curve is accepted.
    const Case cases[] = {{1, 42, TV_CRYPT_OK},
                          {1, 76, TV_CRYPT_OK},
                          {2, 42, TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM},
                          {1, 41, TV_CRYPT_ERR_INVALID_PARAMSET},
                          {1, 46, TV_CRYPT_ERR_INVALID_PARAMSET},
                          {1, 73, TV_CRYPT_ERR_INVALID_PARAMSET},
                          {1, 77, TV_CRYPT_ERR_INVALID_PARAMSET},
                          {1, TV_CRYPT_CURVE_GOST2001_TEST, TV_CRYPT_OK},
                          {1, tv_crypt::ec::kCurveTest512, TV_CRYPT_ERR_INVALID_PARAMSET}};
    for (const Case& c : cases) {
        key = nullptr;
        EXPECT_EQ(tv_crypt_ec_key_new(context.ctx, c.kind, c.paramset, &key), c.expected)
            << c.paramset;
        // A failed new leaves key null, and the paramset of a null key reads 0.
        EXPECT_EQ(tv_crypt_ec_key_get_paramset(key), c.expected == TV_CRYPT_OK ? c.paramset : 0);
        tv_crypt_ec_key_free(key);
    }
    EXPECT_EQ(tv_crypt_ec_key_new(context.ctx, 1, 42, nullptr), TV_CRYPT_ERR_INVALID_ARGUMENT);
    tv_crypt_ec_key_free(nullptr);
    // Id 40 has a size here even though it is not among kCurves.
    for (int id : {40, 42, 43, 44, 45}) {
        EXPECT_EQ(tv_crypt_paramset_size(id), 32U);
    }
    for (int id : {74, 75, 76}) {
        EXPECT_EQ(tv_crypt_paramset_size(id), 64U);
    }
    for (int id : {0, 41, 46, 73, 77, 0x100, 0x101}) {
        EXPECT_EQ(tv_crypt_paramset_size(id), 0U);
    }
}

// Every parameter set: G on the curve with order q; generate, sign, verify with the public key
// alone and with a private-only key (whose public point is then computed once).
TEST(EcApiTest, RoundTripOnEveryCurve) {
    Context context;
    for (int curve : kCurves) {
        SCOPED_TRACE(curve);
        const size_t n = tv_crypt_paramset_size(curve);
        Key key;
        const Bytes pub = makeKey(context.ctx, curve, key);
        // The public key is x followed by y, each n bytes.
        ASSERT_EQ(pub.size(), 2 * n);
        const Bytes hash = randomBytes(n);
        Bytes sig(2 * n);
        size_t len = sig.size();
        ASSERT_EQ(tv_crypt_ec_sign(key.key, hash.data(), n, sig.data(), &len), TV_CRYPT_OK);
        EXPECT_EQ(tv_crypt_ec_verify(key.key, hash.data(), n, sig.data(), len), TV_CRYPT_OK);

        Key pubOnly;
        ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, curve, &pubOnly.key), TV_CRYPT_OK);
        // The last argument turns checking on. The atQ steps below show q refused with it and
        // accepted without it.
        ASSERT_EQ(tv_crypt_ec_key_set(pubOnly.key, pub.data(), pub.size(), nullptr, 0, 1),
                  TV_CRYPT_OK);
        EXPECT_EQ(tv_crypt_ec_verify(pubOnly.key, hash.data(), n, sig.data(), len), TV_CRYPT_OK);
        // A key holding only the public point verifies but cannot sign, and has no private value
        // to export.
        EXPECT_EQ(tv_crypt_ec_sign(pubOnly.key, hash.data(), n, sig.data(), &len),
                  TV_CRYPT_ERR_INVALID_KEY);
        size_t dlen = n;
        Bytes d(n);
        EXPECT_EQ(tv_crypt_ec_key_get_private(pubOnly.key, d.data(), &dlen),
                  TV_CRYPT_ERR_NOT_INITIALIZED);

        dlen = n;
        ASSERT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &dlen), TV_CRYPT_OK);
        Key privOnly;
        ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, curve, &privOnly.key), TV_CRYPT_OK);
        // A private-only key verifies, so the public point is derived from d.
        ASSERT_EQ(tv_crypt_ec_key_set(privOnly.key, nullptr, 0, d.data(), n, 1), TV_CRYPT_OK);
        EXPECT_EQ(tv_crypt_ec_verify(privOnly.key, hash.data(), n, sig.data(), len), TV_CRYPT_OK);
        // Both parts, checked against each other.
        ASSERT_EQ(tv_crypt_ec_key_set(privOnly.key, pub.data(), pub.size(), d.data(), n, 1),
                  TV_CRYPT_OK);

        // The base point is on the curve and q*G is infinity: setting d = q unchecked, the
        // public point cannot be computed.
        const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(curve);
        const Bytes q = limbsToLe(c.q.m, n);
        Key atQ;
        ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, curve, &atQ.key), TV_CRYPT_OK);
        // With checking on, d = q is refused. Unchecked, it is stored and exported unchanged, but
        // q*G is the point at infinity, so no public point can be produced.
        EXPECT_EQ(tv_crypt_ec_key_set(atQ.key, nullptr, 0, q.data(), n, 1),
                  TV_CRYPT_ERR_INVALID_KEY);
        ASSERT_EQ(tv_crypt_ec_key_set(atQ.key, nullptr, 0, q.data(), n, 0), TV_CRYPT_OK);
        dlen = n;
        ASSERT_EQ(tv_crypt_ec_key_get_private(atQ.key, d.data(), &dlen), TV_CRYPT_OK);
        EXPECT_EQ(d, q);
        len = 2 * n;
        Bytes out(2 * n);
        EXPECT_EQ(tv_crypt_ec_key_get_public(atQ.key, out.data(), &len),
                  TV_CRYPT_ERR_COMPUTATION_FAILED);
        const Bytes qMinus1 = [&] {
            Bytes v = q;
            // q is odd, so lowering its lowest byte by one cannot borrow.
            v[0] -= 1;  // q is odd
            return v;
        }();
        // (q-1)*G = -G: x of G, p - y of G.
        ASSERT_EQ(tv_crypt_ec_key_set(atQ.key, nullptr, 0, qMinus1.data(), n, 1), TV_CRYPT_OK);
        len = 2 * n;
        ASSERT_EQ(tv_crypt_ec_key_get_public(atQ.key, out.data(), &len), TV_CRYPT_OK);
        // negY = p - gy, so -G is (gx, p - gy); (q-1)*G must equal it.
        tv_crypt::ec::Limb negY[tv_crypt::ec::kMaxLimbs] = {};
        if (c.limbs == 4) {
            tv_crypt::ec::subN<4>(negY, c.p.m, c.gy);
        } else {
            tv_crypt::ec::subN<8>(negY, c.p.m, c.gy);
        }
        EXPECT_EQ(toHex(out), toHex(concat(limbsToLe(c.gx, n), limbsToLe(negY, n))));
    }
}

TEST(EcApiTest, BadPublicKeysAndScalarsAreRefused) {
    Context context;
    for (int curve : kCurves) {
        SCOPED_TRACE(curve);
        const size_t n = tv_crypt_paramset_size(curve);
        const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(curve);
        Key key;
        const Bytes pub = makeKey(context.ctx, curve, key);
        // Split of the generated public key into its x and y halves, which the bad points reuse.
        const Bytes x(pub.begin(), pub.begin() + n), y(pub.begin() + n, pub.end());
        const Bytes p = limbsToLe(c.p.m, n), q = limbsToLe(c.q.m, n);
        tv_crypt::ec::Limb negY[tv_crypt::ec::kMaxLimbs] = {};
        if (c.limbs == 4) {
            tv_crypt::ec::subN<4>(negY, c.p.m, c.gy);
        } else {
            tv_crypt::ec::subN<8>(negY, c.p.m, c.gy);
        }
        const Bytes g = concat(limbsToLe(c.gx, n), limbsToLe(c.gy, n));
        const Bytes minusG = concat(limbsToLe(c.gx, n), limbsToLe(negY, n));
        // Off-curve points, coordinates equal to p or all 0xff bytes, and the zero point must be
        // refused. So must G and -G, although both lie on the curve.
        const Bytes badPoints[] = {
            concat(x, plus(y, 1)),  // off the curve
            concat(p, y),           // x = p
            concat(x, p),           // y = p
            concat(Bytes(n, 0), Bytes(n, 0)),
            concat(Bytes(n, 0xff), y),
            g,
            minusG,
        };
        Key other;
        ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, curve, &other.key), TV_CRYPT_OK);
        for (const Bytes& point : badPoints) {
            EXPECT_EQ(tv_crypt_ec_key_set(other.key, point.data(), point.size(), nullptr, 0, 1),
                      TV_CRYPT_ERR_INVALID_KEY);
        }
        // With checking on, the scalars 0, q, q + 1 and all 0xff bytes are refused.
        for (const Bytes& d : {Bytes(n, 0), q, plus(q, 1), Bytes(n, 0xff)}) {
            EXPECT_EQ(tv_crypt_ec_key_set(other.key, nullptr, 0, d.data(), n, 1),
                      TV_CRYPT_ERR_INVALID_KEY);
        }
        // A pair that does not match; wrong lengths; missing parts.
        Bytes d(n);
        size_t dlen = n;
        ASSERT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &dlen), TV_CRYPT_OK);
        // d + 1 with the original public key is a pair that does not match.
        const Bytes otherD = plus(d, 1);
        EXPECT_EQ(tv_crypt_ec_key_set(other.key, pub.data(), pub.size(), otherD.data(), n, 1),
                  TV_CRYPT_ERR_INVALID_KEY);
        // A public key one byte short and a private value one byte long report a length error.
        // Missing both parts, or a null public pointer with a nonzero length, is an argument
        // error.
        EXPECT_EQ(tv_crypt_ec_key_set(other.key, pub.data(), pub.size() - 1, nullptr, 0, 1),
                  TV_CRYPT_ERR_INVALID_LENGTH);
        EXPECT_EQ(tv_crypt_ec_key_set(other.key, nullptr, 0, d.data(), n + 1, 1),
                  TV_CRYPT_ERR_INVALID_LENGTH);
        EXPECT_EQ(tv_crypt_ec_key_set(other.key, nullptr, 0, nullptr, 0, 1),
                  TV_CRYPT_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(tv_crypt_ec_key_set(other.key, nullptr, 2 * n, d.data(), n, 1),
                  TV_CRYPT_ERR_INVALID_ARGUMENT);
        // Failed sets left the key empty: it has nothing to verify with.
        const Bytes hash(n, 7);
        const Bytes sig(2 * n, 1);
        // No set on other succeeded, so it holds no key and verify reports that rather than a bad
        // signature.
        EXPECT_EQ(tv_crypt_ec_verify(other.key, hash.data(), n, sig.data(), sig.size()),
                  TV_CRYPT_ERR_NOT_INITIALIZED);
    }
}

TEST(EcApiTest, BadSignaturesAreRefused) {
    Context context;
    for (int curve : kCurves) {
        SCOPED_TRACE(curve);
        const size_t n = tv_crypt_paramset_size(curve);
        const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(curve);
        const Bytes q = limbsToLe(c.q.m, n);
        Key key;
        makeKey(context.ctx, curve, key);
        const Bytes hash = randomBytes(n);
        Bytes sig(2 * n);
        size_t len = sig.size();
        ASSERT_EQ(tv_crypt_ec_sign(key.key, hash.data(), n, sig.data(), &len), TV_CRYPT_OK);
        // The signature is r followed by s, each n bytes.
        const Bytes r(sig.begin(), sig.begin() + n), s(sig.begin() + n, sig.end());
        const Bytes zero(n, 0), ones(n, 0xff);
        // r or s of 0, q, q + r (the same residue) or all ones: refused with 11.
        const Bytes bad[] = {concat(zero, s), concat(r, zero), concat(q, s),
                             concat(r, q),    concat(ones, s), concat(r, ones)};
        for (const Bytes& b : bad) {
            EXPECT_EQ(tv_crypt_ec_verify(key.key, hash.data(), n, b.data(), b.size()),
                      TV_CRYPT_ERR_INVALID_SIGNATURE);
        }
        // The hash must be exactly n bytes and the signature exactly 2n; a byte short or a byte
        // long is a length error.
        EXPECT_EQ(tv_crypt_ec_verify(key.key, hash.data(), n - 1, sig.data(), sig.size()),
                  TV_CRYPT_ERR_INVALID_LENGTH);
        EXPECT_EQ(tv_crypt_ec_verify(key.key, hash.data(), n, sig.data(), sig.size() - 1),
                  TV_CRYPT_ERR_INVALID_LENGTH);
        EXPECT_EQ(tv_crypt_ec_verify(key.key, hash.data(), n, sig.data(), sig.size() + 1),
                  TV_CRYPT_ERR_INVALID_LENGTH);
        EXPECT_EQ(tv_crypt_ec_verify(key.key, nullptr, n, sig.data(), sig.size()),
                  TV_CRYPT_ERR_INVALID_ARGUMENT);
        // Swapped halves are another signature.
        const Bytes swapped = concat(s, r);
        // Only required to fail; the particular error code is not pinned.
        EXPECT_NE(tv_crypt_ec_verify(key.key, hash.data(), n, swapped.data(), swapped.size()),
                  TV_CRYPT_OK);
    }
}

TEST(EcApiTest, SignArgumentsAndLengthConvention) {
    Context context;
    Key key;
    makeKey(context.ctx, 43, key);
    const Bytes hash(32, 3);
    Bytes sig(64);
    size_t len = 0;
    // A null signature buffer only reports the 64 bytes needed and succeeds.
    EXPECT_EQ(tv_crypt_ec_sign(key.key, hash.data(), 32, nullptr, &len), TV_CRYPT_OK);
    EXPECT_EQ(len, 64U);
    len = 63;
    // A short buffer is refused and len is set to the needed 64, so the caller can retry.
    EXPECT_EQ(tv_crypt_ec_sign(key.key, hash.data(), 32, sig.data(), &len),
              TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(len, 64U);
    EXPECT_EQ(tv_crypt_ec_sign(key.key, hash.data(), 31, sig.data(), &len),
              TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(tv_crypt_ec_sign(key.key, hash.data(), 32, sig.data(), nullptr),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tv_crypt_ec_sign(nullptr, hash.data(), 32, sig.data(), &len),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    size_t plen = 127;
    Bytes pub(128);
    // A larger buffer is accepted and plen is lowered to the 64 bytes written. A 63-byte buffer is
    // refused with 64 reported, and a private buffer of 31 reports 32.
    EXPECT_EQ(tv_crypt_ec_key_get_public(key.key, pub.data(), &plen), TV_CRYPT_OK);  // 64 needed
    EXPECT_EQ(plen, 64U);
    plen = 63;
    EXPECT_EQ(tv_crypt_ec_key_get_public(key.key, pub.data(), &plen), TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(plen, 64U);
    size_t dlen = 31;
    EXPECT_EQ(tv_crypt_ec_key_get_private(key.key, pub.data(), &dlen), TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(dlen, 32U);

    // A context without rng verifies but neither signs nor generates.
    Context noRng(nullptr);
    Key verifyOnly;
    ASSERT_EQ(tv_crypt_ec_key_new(noRng.ctx, 1, 43, &verifyOnly.key), TV_CRYPT_OK);
    EXPECT_EQ(tv_crypt_ec_key_generate(verifyOnly.key), TV_CRYPT_ERR_RNG_NOT_SET);
    Bytes d(32);
    dlen = 32;
    ASSERT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &dlen), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_set(verifyOnly.key, nullptr, 0, d.data(), 32, 1), TV_CRYPT_OK);
    len = 64;
    EXPECT_EQ(tv_crypt_ec_sign(verifyOnly.key, hash.data(), 32, sig.data(), &len),
              TV_CRYPT_ERR_RNG_NOT_SET);
    len = 64;
    ASSERT_EQ(tv_crypt_ec_sign(key.key, hash.data(), 32, sig.data(), &len), TV_CRYPT_OK);
    EXPECT_EQ(tv_crypt_ec_verify(verifyOnly.key, hash.data(), 32, sig.data(), 64), TV_CRYPT_OK);
}

// A hash of 0 or of q signs (with the same nonce) exactly as a hash of 1, and verifies as one.
TEST(EcApiTest, HashZeroAndQActAsOne) {
    Context context;
    for (int curve : {42, 45, 76}) {
        SCOPED_TRACE(curve);
        const size_t n = tv_crypt_paramset_size(curve);
        const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(curve);
        Key key;
        makeKey(context.ctx, curve, key);
        const Bytes k = randomBytes(n - 1);
        // n - 1 random bytes plus a zero top byte keep the fixed nonce below q, so signWithNonce
        // can use it directly and all three signatures share it.
        const Bytes nonce = concat(k, Bytes(1, 0));
        Bytes one(n, 0);
        one[0] = 1;
        // Both 0 and q reduce to 0 mod q, and GOST R 34.10 replaces a zero e with 1, so both must
        // give exactly the signature for a hash of 1.
        const Bytes hashes[] = {Bytes(n, 0), limbsToLe(c.q.m, n)};
        Bytes expected(2 * n);
        size_t len = expected.size();
        ASSERT_EQ(tv_crypt::ec::signWithNonce(key.key, one.data(), n, nonce.data(), expected.data(),
                                              &len),
                  TV_CRYPT_OK);
        for (const Bytes& h : hashes) {
            Bytes sig(2 * n);
            len = sig.size();
            ASSERT_EQ(
                tv_crypt::ec::signWithNonce(key.key, h.data(), n, nonce.data(), sig.data(), &len),
                TV_CRYPT_OK);
            EXPECT_EQ(sig, expected);
            EXPECT_EQ(tv_crypt_ec_verify(key.key, h.data(), n, expected.data(), len), TV_CRYPT_OK);
        }
    }
}

// Scalars are drawn uniformly: a draw at or above q is drawn again, never reduced mod q (which
// would make small values twice as likely on CryptoPro-C). Bits above q's length are dropped
// first, so TC26-256-A (255-bit q) accepts a top-bit-set draw as the value below 2^255.
TEST(EcApiTest, ScalarDrawsRejectOutOfRangeValues) {
    // The context's generator takes one 32-byte entropy draw at creation; queuedRng fails on any
    // other length.
    g_queue = {Bytes(32, 0x11)};  // the context's generator takes its entropy first
    Context context(queuedRng);
    const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(45);
    const Bytes q = limbsToLe(c.q.m, 32);
    Key key;
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, 45, &key.key), TV_CRYPT_OK);
    // The top byte is set to 0x10, which makes this the first acceptable draw in the queue below.
    Bytes usable = randomBytes(32);
    usable[31] = 0x10;
    // q + 5, q, zero and all 0xff bytes are each rejected and redrawn; usable is accepted. An
    // empty queue afterwards shows exactly five draws were made.
    g_queue = {plus(q, 5), q, Bytes(32, 0), Bytes(32, 0xff), usable};
    ASSERT_EQ(tv_crypt_ec_key_generate(key.key), TV_CRYPT_OK);
    EXPECT_TRUE(g_queue.empty());
    Bytes d(32);
    size_t dlen = 32;
    ASSERT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &dlen), TV_CRYPT_OK);
    // d equals the draw byte for byte, so nothing was reduced.
    EXPECT_EQ(d, usable);

    // The signature nonce is drawn the same way.
    const Bytes hash = randomBytes(32);
    Bytes nonce = randomBytes(32);
    nonce[31] = 0x22;
    Bytes expected(64), sig(64);
    size_t len = 64;
    ASSERT_EQ(
        tv_crypt::ec::signWithNonce(key.key, hash.data(), 32, nonce.data(), expected.data(), &len),
        TV_CRYPT_OK);
    // The nonce draw rejects q + 1 and takes nonce. The signature therefore equals the one made
    // with that nonce directly.
    g_queue = {plus(q, 1), nonce};
    len = 64;
    ASSERT_EQ(tv_crypt_ec_sign(key.key, hash.data(), 32, sig.data(), &len), TV_CRYPT_OK);
    EXPECT_EQ(sig, expected);

    // 32 unusable draws, or a failing source: 4, and the key is left empty.
    g_queue.assign(32, Bytes(32, 0xff));
    EXPECT_EQ(tv_crypt_ec_key_generate(key.key), TV_CRYPT_ERR_RNG_FAILED);
    EXPECT_TRUE(g_queue.empty());
    dlen = 32;
    EXPECT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &dlen), TV_CRYPT_ERR_NOT_INITIALIZED);
    // The queue is now empty, so the source fails at once; signing with a freshly set key fails
    // the same way.
    EXPECT_EQ(tv_crypt_ec_key_generate(key.key), TV_CRYPT_ERR_RNG_FAILED);
    len = 64;
    ASSERT_EQ(tv_crypt_ec_key_set(key.key, nullptr, 0, usable.data(), 32, 1), TV_CRYPT_OK);
    EXPECT_EQ(tv_crypt_ec_sign(key.key, hash.data(), 32, sig.data(), &len),
              TV_CRYPT_ERR_RNG_FAILED);

    // Bits above q's length are dropped before the range check (TC26-256-A: 255-bit q).
    Key tc26;
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, 42, &tc26.key), TV_CRYPT_OK);
    Bytes top(32, 0);
    top[0] = 9;
    // Top byte 0x81 has bit 7 set. Dropping the bits above q's 255 bits leaves 0x01, so the
    // accepted d is the draw with top byte 0x01 and the rest unchanged.
    top[31] = 0x81;
    g_queue = {top};
    ASSERT_EQ(tv_crypt_ec_key_generate(tc26.key), TV_CRYPT_OK);
    dlen = 32;
    ASSERT_EQ(tv_crypt_ec_key_get_private(tc26.key, d.data(), &dlen), TV_CRYPT_OK);
    top[31] = 0x01;
    EXPECT_EQ(d, top);
}
