// Differential checks of the GOST curve family against outside implementations: signatures cross
// libgcrypt both ways on every curve it knows, public keys equal OpenSSL's EC_POINT_mul on a group
// built from the same parameters. libgcrypt takes numbers big-endian; ours are little-endian.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>

#include <memory>

#include "ec_test_util.h"
#include "src/ec/ec_curves.h"
#include "src/ec/ec_key.h"
#include "tv/openssl_handles.h"

using namespace ectest;

namespace {

// Pairs a libgcrypt curve name with our parameter-set id; two ids appear twice, because libgcrypt
// lists each of those parameter sets under a second name.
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

// Releasing through unique_ptr frees each S-expression even when an ASSERT returns early.
struct SexpDeleter {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDeleter>;

// An MPI field of a signature as n little-endian bytes.
Bytes mpiField(gcry_sexp_t sig, const char* name, size_t n) {
    // A missing token yields an empty field, and the 2n-byte size check on the concatenated
    // signature then fails.
    Sexp token(gcry_sexp_find_token(sig, name, 0));
    if (!token) {
        return {};
    }
    // Element 1 of the token list is the number that follows the token's name.
    gcry_mpi_t mpi = gcry_sexp_nth_mpi(token.get(), 1, GCRYMPI_FMT_USG);
    Bytes be(n);
    size_t written = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), be.size(), &written, mpi);
    gcry_mpi_release(mpi);
    // gcry_mpi_print writes the minimal big-endian form without leading zeros; for n = 32 and a
    // top byte of zero, written is 31, the reversal gives 31 little-endian bytes, and the resize
    // pads index 31 back with a zero.
    be.resize(written);
    Bytes le(be.rbegin(), be.rend());
    le.resize(n, 0);
    return le;
}

class EcPeerTest : public ::testing::Test {
protected:
    // libgcrypt is initialised once, before any test in the suite calls into it.
    static void SetUpTestSuite() { gcry_check_version(nullptr); }
};

openssl::BignumPtr bnFromLe(const Bytes& le) {
    return openssl::BignumPtr(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// Byte i is byte i % 8 of limb i / 8, so limbs are read least significant first; for i = 9 it
// takes bits 8 to 15 of limbs[1].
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
            // libgcrypt takes q as an uncompressed point: a 0x04 byte, then x and y big-endian,
            // each reversed from our little-endian halves of pub.
            const Bytes qBe =
                concat(Bytes(1, 4), concat(reversed(Bytes(pub.begin(), pub.begin() + n)),
                                           reversed(Bytes(pub.begin() + n, pub.end()))));
            const Bytes dBe = reversed(d);
            const Bytes hash = randomBytes(n);
            const Bytes hashBe = reversed(hash);

            gcry_sexp_t raw = nullptr;
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve %s) (q %b)))",
                                      gc.name, static_cast<int>(qBe.size()), qBe.data()),
                      0);
            Sexp pubKey(raw);
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve %s) (q %b) (d %b)))",
                                      gc.name, static_cast<int>(qBe.size()), qBe.data(),
                                      static_cast<int>(dBe.size()), dBe.data()),
                      0);
            Sexp privKey(raw);
            // The hash goes in reversed to big-endian, so both libraries see the same number under
            // libgcrypt's gost signature handling.
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(data (flags gost) (value %b))",
                                      static_cast<int>(hashBe.size()), hashBe.data()),
                      0);
            Sexp data(raw);
            Bytes badHashBe = hashBe;
            // The last big-endian byte is the least significant one, so this flips the low bit of
            // the hash number.
            badHashBe.back() ^= 1;
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(data (flags gost) (value %b))",
                                      static_cast<int>(badHashBe.size()), badHashBe.data()),
                      0);
            Sexp badData(raw);
            // libgcrypt must accept the private key assembled from our d and Q as consistent.
            EXPECT_EQ(gcry_pk_testkey(privKey.get()), 0);

            // Ours -> libgcrypt.
            Bytes sig(2 * n);
            len = sig.size();
            ASSERT_EQ(tv_crypt_ec_sign(key.key, hash.data(), n, sig.data(), &len), TV_CRYPT_OK);
            // Our signature is r || s, each n little-endian bytes, so each half is reversed on its
            // own.
            const Bytes rBe = reversed(Bytes(sig.begin(), sig.begin() + n));
            const Bytes sBe = reversed(Bytes(sig.begin() + n, sig.end()));
            ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(sig-val (gost (r %b) (s %b)))",
                                      static_cast<int>(rBe.size()), rBe.data(),
                                      static_cast<int>(sBe.size()), sBe.data()),
                      0);
            Sexp ourSig(raw);
            EXPECT_EQ(gcry_pk_verify(ourSig.get(), data.get(), pubKey.get()), 0);
            EXPECT_NE(gcry_pk_verify(ourSig.get(), badData.get(), pubKey.get()), 0);

            // libgcrypt -> ours.
            ASSERT_EQ(gcry_pk_sign(&raw, data.get(), privKey.get()), 0);
            Sexp theirSig(raw);
            const Bytes theirs =
                concat(mpiField(theirSig.get(), "r", n), mpiField(theirSig.get(), "s", n));
            // A short or missing r or s from mpiField makes this size check fail before our
            // verifier sees the bytes.
            ASSERT_EQ(theirs.size(), 2 * n);
            Key verifier;
            ASSERT_EQ(tv_crypt::ec::keyNewOnCurve(context.ctx, gc.curve, &verifier.key),
                      TV_CRYPT_OK);
            // The verifier gets only the public point, so the check runs on Q exactly as libgcrypt
            // used it.
            ASSERT_EQ(tv_crypt_ec_key_set(verifier.key, pub.data(), pub.size(), nullptr, 0, 1),
                      TV_CRYPT_OK);
            EXPECT_EQ(
                tv_crypt_ec_verify(verifier.key, hash.data(), n, theirs.data(), theirs.size()),
                TV_CRYPT_OK);
            Bytes badHash = hash;
            // Byte 0 is the little-endian low byte, the same bit that was flipped on libgcrypt's
            // side.
            badHash[0] ^= 1;
            EXPECT_EQ(
                tv_crypt_ec_verify(verifier.key, badHash.data(), n, theirs.data(), theirs.size()),
                TV_CRYPT_ERR_INVALID_SIGNATURE);
        }
    }
}

// Public keys equal OpenSSL's d*G on a group made from the same p, a, b, G, q and cofactor.
TEST_F(EcPeerTest, PublicKeysEqualOpensslPointMul) {
    Context context;
    for (int curve :
         {42, 43, 44, 45, 74, 75, 76, tv_crypt::ec::kCurveTest256, tv_crypt::ec::kCurveTest512}) {
        SCOPED_TRACE(curve);
        const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(curve);
        const size_t n = c.bytes;
        openssl::BnCtxPtr bnCtx(BN_CTX_new());
        // Curve constants are stored as limbs; each one is turned into n little-endian bytes and
        // then into a BIGNUM.
        const openssl::BignumPtr p = bnFromLe(leOf(c.p.m, n)), a = bnFromLe(leOf(c.a, n)),
                                 b = bnFromLe(leOf(c.b, n));
        openssl::EcGroupPtr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), bnCtx.get()));
        ASSERT_TRUE(group);
        openssl::EcPointPtr g(EC_POINT_new(group.get()));
        const openssl::BignumPtr gx = bnFromLe(leOf(c.gx, n)), gy = bnFromLe(leOf(c.gy, n));
        ASSERT_EQ(
            EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), bnCtx.get()),
            1);
        const openssl::BignumPtr order = bnFromLe(leOf(c.q.m, n));
        const openssl::BignumPtr cofactor(BN_new());
        // A BIGNUM holding the curve's cofactor completes the generator description for OpenSSL.
        BN_set_word(cofactor.get(), static_cast<BN_ULONG>(c.cofactor));
        ASSERT_EQ(EC_GROUP_set_generator(group.get(), g.get(), order.get(), cofactor.get()), 1);
        // OpenSSL validates the assembled group first, so a mismatch later points at our point
        // multiplication rather than at the parameters.
        ASSERT_EQ(EC_GROUP_check(group.get(), bnCtx.get()), 1);

        for (int round = 0; round < 4; ++round) {
            Key key;
            ASSERT_EQ(tv_crypt::ec::keyNewOnCurve(context.ctx, curve, &key.key), TV_CRYPT_OK);
            Bytes d;
            // Rounds 0 and 1 are edge scalars: d = 1 must give G itself, and q - 2 is congruent to
            // -2 mod q, giving the negation of 2G.
            if (round == 0) {
                d = Bytes(n, 0);
                d[0] = 1;  // d = 1: Q = G
            } else if (round == 1) {
                d = leOf(c.q.m, n);
                d[0] -= 2;  // q - 2
            } else {
                // Rounds 2 and 3 export a generated scalar and set it again, so every round
                // derives Q through the same key_set path.
                ASSERT_EQ(tv_crypt_ec_key_generate(key.key), TV_CRYPT_OK);
                d.resize(n);
                size_t len = n;
                ASSERT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &len), TV_CRYPT_OK);
            }
            // With no public bytes given, Q must be computed from d.
            ASSERT_EQ(tv_crypt_ec_key_set(key.key, nullptr, 0, d.data(), n, 1), TV_CRYPT_OK);
            Bytes pub(2 * n);
            size_t len = pub.size();
            ASSERT_EQ(tv_crypt_ec_key_get_public(key.key, pub.data(), &len), TV_CRYPT_OK);

            openssl::EcPointPtr q(EC_POINT_new(group.get()));
            const openssl::BignumPtr dBn = bnFromLe(d);
            // Passing d as the generator scalar, with no point term, makes OpenSSL compute d*G.
            ASSERT_EQ(EC_POINT_mul(group.get(), q.get(), dBn.get(), nullptr, nullptr, bnCtx.get()),
                      1);
            const openssl::BignumPtr x(BN_new()), y(BN_new());
            ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(),
                                                      bnCtx.get()),
                      1);
            Bytes expected(2 * n);
            // Padding each coordinate to n little-endian bytes matches our x || y layout, so the
            // two buffers compare directly.
            BN_bn2lebinpad(x.get(), expected.data(), static_cast<int>(n));
            BN_bn2lebinpad(y.get(), expected.data() + n, static_cast<int>(n));
            EXPECT_EQ(toHex(pub), toHex(expected)) << "round " << round;
        }
    }
}

namespace {

// Indexed by the selector given to tv_crypt_ec_vko; the reference hashes below use the same index,
// e.g. selector 1 picks STRIBOG256.
const int kVkoHashes[] = {GCRY_MD_GOSTR3411_CP, GCRY_MD_STRIBOG256, GCRY_MD_STRIBOG512,
                          GCRY_MD_GOSTR3411_94};

struct MpiDeleter {
    void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiDeleter>;

Mpi mpiFromLe(const Bytes& le) {
    const Bytes be = reversed(le);
    gcry_mpi_t m = nullptr;
    gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr);
    return Mpi(m);
}

// Left-pads the minimal big-endian output with zeros back to n bytes, since the private scalar is
// given at full width.
Bytes mpiToBe(gcry_mpi_t m, size_t n) {
    Bytes be(n);
    size_t written = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), be.size(), &written, m);
    be.resize(written);
    be.insert(be.begin(), n - written, 0);
    return be;
}

// libgcrypt's ECDH decryption multiplies the peer point by the private scalar it is given.
Bytes gcryVko(const char* curve, const tv_crypt::ec::Curve& c, const Bytes& d, const Bytes& peer,
              const Bytes& ukm, int selector) {
    const size_t n = c.bytes;
    // The UKM is read as a little-endian number, zero-padded to n bytes; an 8-byte UKM fills the
    // low 8 bytes and leaves n - 8 zero bytes above.
    Bytes ukmLe = ukm;
    ukmLe.resize(n, 0);
    Bytes cof(n, 0);
    // The cofactor becomes an n-byte little-endian number taken from its low byte.
    cof[0] = static_cast<uint8_t>(c.cofactor);
    Bytes qLe(n);
    for (size_t i = 0; i < n; ++i) {
        qLe[i] = static_cast<uint8_t>(c.q.m[i / 8] >> (8 * (i % 8)));
    }
    const Mpi q = mpiFromLe(qLe), dm = mpiFromLe(d), um = mpiFromLe(ukmLe), cm = mpiFromLe(cof);
    const Mpi t(gcry_mpi_new(0));
    // t = d * ukm * cofactor mod q, so handing t to libgcrypt as its private scalar makes its
    // decryption return t times the peer point.
    gcry_mpi_mulm(t.get(), dm.get(), um.get(), q.get());
    gcry_mpi_mulm(t.get(), t.get(), cm.get(), q.get());
    const Bytes tBe = mpiToBe(t.get(), n);
    // The peer point goes to libgcrypt as 0x04 || x || y, big-endian.
    const Bytes e = concat(Bytes(1, 4), concat(reversed(Bytes(peer.begin(), peer.begin() + n)),
                                               reversed(Bytes(peer.begin() + n, peer.end()))));
    gcry_sexp_t raw = nullptr;
    gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve %s) (d %b)))", curve,
                    static_cast<int>(tBe.size()), tBe.data());
    Sexp key(raw);
    gcry_sexp_build(&raw, nullptr, "(enc-val (ecdh (e %b)))", static_cast<int>(e.size()), e.data());
    Sexp enc(raw);
    // A failed decryption returns empty, which cannot equal our non-empty result, so the
    // comparison fails.
    if (gcry_pk_decrypt(&raw, enc.get(), key.get()) != 0) {
        return {};
    }
    Sexp shared(raw);
    size_t len = 0;
    const char* point = gcry_sexp_nth_data(shared.get(), 1, &len);
    // The shared point comes back uncompressed, one prefix byte plus two n-byte coordinates; any
    // other length is treated as a failure.
    if (point == nullptr || len != 2 * n + 1) {
        return {};
    }
    const Bytes be(point + 1, point + len);
    // The hashed input is x || y, each coordinate reversed back to little-endian, as the test
    // expects tv_crypt_ec_vko to hash it.
    const Bytes input = concat(reversed(Bytes(be.begin(), be.begin() + n)),
                               reversed(Bytes(be.begin() + n, be.end())));
    Bytes digest(gcry_md_get_algo_dlen(kVkoHashes[selector]));
    gcry_md_hash_buffer(kVkoHashes[selector], digest.data(), input.data(), input.size());
    return digest;
}

Bytes ourVko(tv_crypt_ec_key* key, const Bytes& peer, const Bytes& ukm, int selector) {
    // 64 bytes holds the longest digest in kVkoHashes, and the buffer is trimmed to the length
    // reported.
    Bytes out(64);
    size_t len = out.size();
    if (tv_crypt_ec_vko(selector, key, peer.data(), peer.size(), ukm.data(), ukm.size(), out.data(),
                        &len) != TV_CRYPT_OK) {
        return {};
    }
    out.resize(len);
    return out;
}

// Two fresh keys on one parameter set of n-byte coordinates: the private scalar of the first and
// the public point of the second, as the VKO comparisons feed them to the other libraries.
void generateVkoPair(const Context& context, int id, size_t n, Key& key, Key& peer, Bytes& d,
                     Bytes& peerPub) {
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, id, &key.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_generate(key.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, id, &peer.key), TV_CRYPT_OK);
    ASSERT_EQ(tv_crypt_ec_key_generate(peer.key), TV_CRYPT_OK);
    d.assign(n, 0);
    peerPub.assign(2 * n, 0);
    size_t len = n;
    ASSERT_EQ(tv_crypt_ec_key_get_private(key.key, d.data(), &len), TV_CRYPT_OK);
    len = peerPub.size();
    ASSERT_EQ(tv_crypt_ec_key_get_public(peer.key, peerPub.data(), &len), TV_CRYPT_OK);
}

}  // namespace

TEST_F(EcPeerTest, VkoEqualsLibgcryptPointMultiplication) {
    Context context;
    const std::pair<const char*, int> curves[] = {
        {"GOST2001-CryptoPro-A", 43}, {"GOST2001-CryptoPro-B", 44}, {"GOST2001-CryptoPro-C", 45},
        {"GOST2012-256-A", 42},       {"GOST2012-512-tc26-A", 74},  {"GOST2012-512-tc26-B", 75},
        {"GOST2012-512-tc26-C", 76}};
    for (const auto& [name, id] : curves) {
        SCOPED_TRACE(name);
        const tv_crypt::ec::Curve& c = *tv_crypt::ec::curveById(id);
        const size_t n = c.bytes;
        Key key, peer;
        Bytes d, peerPub;
        ASSERT_NO_FATAL_FAILURE(generateVkoPair(context, id, n, key, peer, d, peerPub));
        // The hash selectors depend on coordinate length: 32-byte curves are checked with
        // selectors 0, 1 and 3, and 64-byte curves with 1 and 2.
        const int selectors256[] = {0, 1, 3};
        const int selectors512[] = {1, 2};
        const std::vector<int> selectors =
            n == 32 ? std::vector<int>(std::begin(selectors256), std::end(selectors256))
                    : std::vector<int>(std::begin(selectors512), std::end(selectors512));
        // UKMs of 8 bytes, of full width n, and the single byte 1 cover short, full-length and
        // minimal inputs.
        for (const Bytes& ukm : {randomBytes(8), randomBytes(n), Bytes{1}}) {
            for (int selector : selectors) {
                const Bytes ours = ourVko(key.key, peerPub, ukm, selector);
                ASSERT_FALSE(ours.empty());
                EXPECT_EQ(toHex(ours), toHex(gcryVko(name, c, d, peerPub, ukm, selector)))
                    << selector;
            }
        }
    }
}

TEST_F(EcPeerTest, VkoEqualsNettle) {
    Context context;
    const std::pair<const ecc_curve*, int> curves[] = {{nettle_get_gost_gc256b(), 43},
                                                       {nettle_get_gost_gc512a(), 74}};
    for (const auto& [curve, id] : curves) {
        SCOPED_TRACE(id);
        const size_t n = tv_crypt_paramset_size(id);
        for (int round = 0; round < 3; ++round) {
            Key key, peer;
            Bytes d, peerPub;
            ASSERT_NO_FATAL_FAILURE(generateVkoPair(context, id, n, key, peer, d, peerPub));
            const Bytes ukm = randomBytes(8);

            mpz_t z, x, y;
            mpz_inits(z, x, y, nullptr);
            // Order -1 with 1-byte words imports the least significant byte first, matching our
            // little-endian scalars and coordinates.
            mpz_import(z, n, -1, 1, 0, 0, d.data());
            mpz_import(x, n, -1, 1, 0, 0, peerPub.data());
            mpz_import(y, n, -1, 1, 0, 0, peerPub.data() + n);
            ecc_scalar scalar;
            ecc_point point;
            ecc_scalar_init(&scalar, curve);
            ecc_point_init(&point, curve);
            ASSERT_EQ(ecc_scalar_set(&scalar, z), 1);
            ASSERT_EQ(ecc_point_set(&point, x, y), 1);
            Bytes shared(2 * n);
            // nettle writes the shared point as 2n bytes, the same x || y layout that the
            // selector's hash is applied to here.
            gostdsa_vko(&scalar, &point, ukm.size(), ukm.data(), shared.data());
            ecc_scalar_clear(&scalar);
            ecc_point_clear(&point);
            mpz_clears(z, x, y, nullptr);

            // nettle gives the shared point x || y; the selector's hash of it is the key.
            for (int selector : {1, 2}) {
                // The 512-bit hash is skipped on a 32-byte curve, just as the libgcrypt comparison
                // never uses selector 2 there.
                if (selector == 2 && n == 32) {
                    continue;
                }
                Bytes expected(gcry_md_get_algo_dlen(kVkoHashes[selector]));
                gcry_md_hash_buffer(kVkoHashes[selector], expected.data(), shared.data(),
                                    shared.size());
                EXPECT_EQ(toHex(ourVko(key.key, peerPub, ukm, selector)), toHex(expected));
            }
        }
    }
}
