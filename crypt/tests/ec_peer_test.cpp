// Differential checks of the GOST curve family against outside implementations: signatures cross
// libgcrypt both ways on every curve it knows, public keys equal OpenSSL's EC_POINT_mul on a group
// built from the same parameters. libgcrypt takes numbers big-endian; ours are little-endian.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

#include "ec_test_util.h"
#include "src/ec/ec_curves.h"
#include "src/ec/ec_key.h"

using namespace ectest;

namespace {

struct GcryCurve {
    const char* name;
    int curve;
};

const GcryCurve kGcryCurves[] = {
    {"GOST2001-test", tv_crypt::ec::kCurveTest256},
    {"GOST2001-CryptoPro-A", 43},
    {"GOST2001-CryptoPro-B", 44},
    {"GOST2001-CryptoPro-C", 45},
    {"GOST2001-CryptoPro-XchA", 43},
    {"GOST2001-CryptoPro-XchB", 45},
    {"GOST2012-256-A", 42},
    {"GOST2012-512-test", tv_crypt::ec::kCurveTest512},
    {"GOST2012-512-tc26-A", 74},
    {"GOST2012-512-tc26-B", 75},
    {"GOST2012-512-tc26-C", 76},
};

struct SexpDeleter {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDeleter>;

// An MPI field of a signature as n little-endian bytes.
Bytes mpiField(gcry_sexp_t sig, const char* name, size_t n) {
    Sexp token(gcry_sexp_find_token(sig, name, 0));
    if (!token) {
        return {};
    }
    gcry_mpi_t mpi = gcry_sexp_nth_mpi(token.get(), 1, GCRYMPI_FMT_USG);
    Bytes be(n);
    size_t written = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), be.size(), &written, mpi);
    gcry_mpi_release(mpi);
    be.resize(written);
    Bytes le(be.rbegin(), be.rend());
    le.resize(n, 0);
    return le;
}

class EcPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gcry_check_version(nullptr); }
};

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bnFromLe(const Bytes& le) {
    return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

Bytes leOf(const tv_crypt::ec::Limb* limbs, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(limbs[i / 8] >> (8 * (i % 8)));
    }
    return out;
}

}  // namespace

// Ours signs, libgcrypt verifies; libgcrypt signs, ours verifies; tampered hashes fail on both.
TEST_F(EcPeerTest, SignaturesCrossLibgcryptOnEveryCurve) {
    Context context;
    for (const GcryCurve& gc : kGcryCurves) {
        SCOPED_TRACE(gc.name);
        const size_t n = tv_crypt::ec::curveById(gc.curve)->bytes;
        for (int round = 0; round < 3; ++round) {
            Key key;
            ASSERT_EQ(tv_crypt::ec::keyNewOnCurve(context.ctx, gc.curve, &key.key), TV_CRYPT_OK);
            ASSERT_EQ(tv_crypt_ec_key_generate(key.key), TV_CRYPT_OK);
            Bytes pub(2 * n), d(n);
            size_t len = pub.size();
            ASSERT_EQ(tv_crypt_ec_key_get_public(key.key, pub.data(), &len), TV_CRYPT_OK);
            len = n;
            ASSERT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &len), TV_CRYPT_OK);
            const Bytes qBe = concat(Bytes(1, 4), concat(reversed(Bytes(pub.begin(), pub.begin() + n)),
                                                          reversed(Bytes(pub.begin() + n, pub.end()))));
            const Bytes dBe = reversed(d);
            const Bytes hash = randomBytes(n);
            const Bytes hashBe = reversed(hash);

            gcry_sexp_t raw = nullptr;
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve %s) (q %b)))", gc.name,
                                      static_cast<int>(qBe.size()), qBe.data()),
                      0);
            Sexp pubKey(raw);
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve %s) (q %b) (d %b)))", gc.name,
                                      static_cast<int>(qBe.size()), qBe.data(), static_cast<int>(dBe.size()),
                                      dBe.data()),
                      0);
            Sexp privKey(raw);
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(data (flags gost) (value %b))",
                                      static_cast<int>(hashBe.size()), hashBe.data()),
                      0);
            Sexp data(raw);
            Bytes badHashBe = hashBe;
            badHashBe.back() ^= 1;
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(data (flags gost) (value %b))",
                                      static_cast<int>(badHashBe.size()), badHashBe.data()),
                      0);
            Sexp badData(raw);
            EXPECT_EQ(gcry_pk_testkey(privKey.get()), 0);

            // Ours -> libgcrypt.
            Bytes sig(2 * n);
            len = sig.size();
            ASSERT_EQ(tv_crypt_ec_sign(key.key, hash.data(), n, sig.data(), &len), TV_CRYPT_OK);
            const Bytes rBe = reversed(Bytes(sig.begin(), sig.begin() + n));
            const Bytes sBe = reversed(Bytes(sig.begin() + n, sig.end()));
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(sig-val (gost (r %b) (s %b)))", static_cast<int>(rBe.size()),
                                      rBe.data(), static_cast<int>(sBe.size()), sBe.data()),
                      0);
            Sexp ourSig(raw);
            EXPECT_EQ(gcry_pk_verify(ourSig.get(), data.get(), pubKey.get()), 0);
            EXPECT_NE(gcry_pk_verify(ourSig.get(), badData.get(), pubKey.get()), 0);

            // libgcrypt -> ours.
            ASSERT_EQ(gcry_pk_sign(&raw, data.get(), privKey.get()), 0);
            Sexp theirSig(raw);
            const Bytes theirs = concat(mpiField(theirSig.get(), "r", n), mpiField(theirSig.get(), "s", n));
            ASSERT_EQ(theirs.size(), 2 * n);
            Key verifier;
            ASSERT_EQ(tv_crypt::ec::keyNewOnCurve(context.ctx, gc.curve, &verifier.key), TV_CRYPT_OK);
            ASSERT_EQ(tv_crypt_ec_key_set(verifier.key, pub.data(), pub.size(), nullptr, 0, 1), TV_CRYPT_OK);
            EXPECT_EQ(tv_crypt_ec_verify(verifier.key, hash.data(), n, theirs.data(), theirs.size()), TV_CRYPT_OK);
            Bytes badHash = hash;
            badHash[0] ^= 1;
            EXPECT_EQ(tv_crypt_ec_verify(verifier.key, badHash.data(), n, theirs.data(), theirs.size()),
                      TV_CRYPT_ERR_INVALID_SIGNATURE);
        }
    }
}

// Public keys equal OpenSSL's d*G on a group made from the same p, a, b, G, q and cofactor.
TEST_F(EcPeerTest, PublicKeysEqualOpensslPointMul) {
    Context context;
    for (int curve : {42, 43, 44, 45, 74, 75, 76, tv_crypt::ec::kCurveTest256, tv_crypt::ec::kCurveTest512}) {
        SCOPED_TRACE(curve);
        const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(curve);
        const size_t n = c.bytes;
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
        const Bn p = bnFromLe(leOf(c.p.m, n)), a = bnFromLe(leOf(c.a, n)), b = bnFromLe(leOf(c.b, n));
        std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
            EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), bnCtx.get()), EC_GROUP_free);
        ASSERT_TRUE(group);
        std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> g(EC_POINT_new(group.get()), EC_POINT_free);
        const Bn gx = bnFromLe(leOf(c.gx, n)), gy = bnFromLe(leOf(c.gy, n));
        ASSERT_EQ(EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), bnCtx.get()), 1);
        const Bn order = bnFromLe(leOf(c.q.m, n));
        const Bn cofactor(BN_new());
        BN_set_word(cofactor.get(), static_cast<BN_ULONG>(c.cofactor));
        ASSERT_EQ(EC_GROUP_set_generator(group.get(), g.get(), order.get(), cofactor.get()), 1);
        ASSERT_EQ(EC_GROUP_check(group.get(), bnCtx.get()), 1);

        for (int round = 0; round < 4; ++round) {
            Key key;
            ASSERT_EQ(tv_crypt::ec::keyNewOnCurve(context.ctx, curve, &key.key), TV_CRYPT_OK);
            Bytes d;
            if (round == 0) {
                d = Bytes(n, 0);
                d[0] = 1;  // d = 1: Q = G
            } else if (round == 1) {
                d = leOf(c.q.m, n);
                d[0] -= 2;  // q - 2
            } else {
                ASSERT_EQ(tv_crypt_ec_key_generate(key.key), TV_CRYPT_OK);
                d.resize(n);
                size_t len = n;
                ASSERT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &len), TV_CRYPT_OK);
            }
            ASSERT_EQ(tv_crypt_ec_key_set(key.key, nullptr, 0, d.data(), n, 1), TV_CRYPT_OK);
            Bytes pub(2 * n);
            size_t len = pub.size();
            ASSERT_EQ(tv_crypt_ec_key_get_public(key.key, pub.data(), &len), TV_CRYPT_OK);

            std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
            const Bn dBn = bnFromLe(d);
            ASSERT_EQ(EC_POINT_mul(group.get(), q.get(), dBn.get(), nullptr, nullptr, bnCtx.get()), 1);
            const Bn x(BN_new()), y(BN_new());
            ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), bnCtx.get()), 1);
            Bytes expected(2 * n);
            BN_bn2lebinpad(x.get(), expected.data(), static_cast<int>(n));
            BN_bn2lebinpad(y.get(), expected.data() + n, static_cast<int>(n));
            EXPECT_EQ(toHex(pub), toHex(expected)) << "round " << round;
        }
    }
}
