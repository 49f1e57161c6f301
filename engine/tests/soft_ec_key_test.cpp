// Software GOST keys, point conversions and key transport, against OpenSSL's EC arithmetic on a
// group built from the GOST curve table and libgcrypt's GOST signature verification.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/key_transport.h"
#include "crypto/point_conv.h"
#include "gost-common/gost_curves.h"
#include "soft/soft_ec_key.h"
#include "soft_key_support.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace {

using namespace tveng;
using namespace tvtest;

// SoftKeyTest initialises libgcrypt once per suite and loads the engine for each test.
class SoftEcKeyTest : public SoftKeyTest {};

// n is the byte length of one coordinate and of the group order: 32 or 64.
struct Curve {
    int algorithm;
    int paramNid;
    const char* gcryName;
    size_t n;
};
// gcryName must name the same curve as paramNid, or libgcrypt would verify against a different
// group.
const Curve kCurves[] = {
    {NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_A_ParamSet, "GOST2001-CryptoPro-A", 32},
    {NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA, "GOST2012-512-tc26-A",
     64},
};

// d·G computed by OpenSSL, as x || y little-endian.
Bytes opensslPublic(const EC_KEY* ec, const BIGNUM* d, size_t n) {
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    openssl::EcPointPtr q(EC_POINT_new(group));
    openssl::BignumPtr x(BN_new()), y(BN_new());
    // With d as the generator scalar and no extra point, EC_POINT_mul yields d·G.
    EXPECT_EQ(EC_POINT_mul(group, q.get(), d, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group, q.get(), x.get(), y.get(), nullptr), 1);
    // Each coordinate is padded to n bytes, little-endian. For n = 32, x fills bytes 0..31 and y
    // fills bytes 32..63.
    Bytes out(2 * n);
    BN_bn2lebinpad(x.get(), out.data(), static_cast<int>(n));
    BN_bn2lebinpad(y.get(), out.data() + n, static_cast<int>(n));
    return out;
}

// Imported scalars must lie in [1, q-1]; accepted ones give OpenSSL's d·G as the public key.
TEST_F(SoftEcKeyTest, PrivateKeyImportIsRangeCheckedAndGivesOpensslsPublicPoint) {
    for (const Curve& curve : kCurves) {
        SCOPED_TRACE(curve.gcryName);
        SoftKey probe(curve.algorithm, curve.paramNid);
        ASSERT_NE(probe.obj.inst, nullptr);
        const BIGNUM* q = EC_GROUP_get0_order(EC_KEY_get0_group(probe.ec.get()));
        openssl::BignumPtr qMinus1(BN_dup(q)), qPlus1(BN_dup(q)), zero(BN_new());
        openssl::BignumPtr one(BN_new()), tooLong(BN_new()), qCopy(BN_dup(q));
        BN_sub_word(qMinus1.get(), 1);
        BN_add_word(qPlus1.get(), 1);
        BN_zero(zero.get());
        BN_one(one.get());
        // tooLong is 2^(8n), which needs one byte more than n: for n = 32 it is 2^256, 33 bytes.
        // It is expected to fail with wrong_key_len rather than the range reason.
        BN_set_bit(tooLong.get(), static_cast<int>(8 * curve.n));
        const struct {
            const BIGNUM* d;
            int reason;  // 0: accepted
        } cases[] = {{zero.get(), crypt_invalid_key},
                     {qCopy.get(), crypt_invalid_key},
                     {qPlus1.get(), crypt_invalid_key},
                     {tooLong.get(), wrong_key_len},
                     {one.get(), 0},
                     {qMinus1.get(), 0}};
        for (const auto& c : cases) {
            // A fresh key for each case, so a refusal can be checked to leave no private key
            // behind.
            SoftKey key(curve.algorithm, curve.paramNid);
            ASSERT_NE(key.obj.inst, nullptr);
            ERR_clear_error();
            if (c.reason != 0) {
                EXPECT_EQ(key.setPrivate(c.d), 0);
                EXPECT_TRUE(lastErrorIs(c.reason));
                EXPECT_EQ(EC_KEY_get0_private_key(key.ec.get()), nullptr);
                continue;
            }
            ASSERT_EQ(key.setPrivate(c.d), 1);
            EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(key.ec.get()), c.d), 0);
            // An accepted scalar must also give the public point that OpenSSL computes for it.
            EXPECT_EQ(key.publicXy(), opensslPublic(key.ec.get(), c.d, curve.n));
        }
    }
}

// Generated keys sign; libgcrypt verifies the s || r big-endian signature, and not a tampered one.
TEST_F(SoftEcKeyTest, GeneratedKeySignsForLibgcrypt) {
    for (const Curve& curve : kCurves) {
        SCOPED_TRACE(curve.gcryName);
        SoftKey key(curve.algorithm, curve.paramNid);
        ASSERT_NE(key.obj.inst, nullptr);
        ASSERT_EQ(key.generate(), 1);
        const BIGNUM* d = EC_KEY_get0_private_key(key.ec.get());
        ASSERT_NE(d, nullptr);
        const Bytes xy = key.publicXy();
        EXPECT_EQ(xy, opensslPublic(key.ec.get(), d, curve.n));

        const Bytes hash = randomBytes(curve.n);
        // length is in/out: the buffer size on entry, the signature size on return.
        Bytes sig(2 * curve.n);
        size_t length = sig.size();
        ASSERT_EQ(
            key.obj.ops->sign(&key.obj, hash.data(), hash.size(), sig.data(), &length, nullptr), 1);
        ASSERT_EQ(length, 2 * curve.n);

        // Builds the uncompressed point 04 || X || Y in big-endian. Reversing the first n bytes
        // turns little-endian x into big-endian, and reversing the last n bytes does the same for
        // y.
        Bytes qBe{4};
        qBe.insert(qBe.end(), xy.rend() - static_cast<long>(curve.n), xy.rend());
        qBe.insert(qBe.end(), xy.rbegin(), xy.rbegin() + static_cast<long>(curve.n));
        gcry_sexp_t raw = nullptr;
        ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve %s) (q %b)))",
                                  curve.gcryName, static_cast<int>(qBe.size()), qBe.data()),
                  0);
        Sexp pub(raw);
        const int n = static_cast<int>(curve.n);
        // The engine's signature is s || r, so r is read from the second half and s from the
        // first.
        ASSERT_EQ(gcry_sexp_build(&raw, nullptr, "(sig-val (gost (r %b) (s %b)))", n,
                                  sig.data() + n, n, sig.data()),
                  0);
        Sexp sigVal(raw);
        for (const bool tamper : {false, true}) {
            // libgcrypt takes the hash in big-endian order. The tampered copy flips the low bit of
            // its last byte.
            Bytes hashBe(hash.rbegin(), hash.rend());
            if (tamper) {
                hashBe.back() ^= 1;
            }
            ASSERT_EQ(
                gcry_sexp_build(&raw, nullptr, "(data (flags gost) (value %b))", n, hashBe.data()),
                0);
            Sexp data(raw);
            // gcry_pk_verify returns 0 on success, so only the untampered hash may verify.
            EXPECT_EQ(gcry_pk_verify(sigVal.get(), data.get(), pub.get()) == 0, !tamper);
        }
    }
}

// Public points: size queries, round trips through a second key, and the refusals.
TEST_F(SoftEcKeyTest, PublicPointConversions) {
    SoftKey source(NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA);
    ASSERT_EQ(source.generate(), 1);
    const Bytes xy = source.publicXy();
    // 128 = 2 · 64 bytes for the 512-bit curve.
    ASSERT_EQ(xy.size(), 128u);

    SoftKey copy(NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA);
    ASSERT_EQ(copy.setPublic(xy), 1);
    EXPECT_EQ(copy.publicXy(), xy);
    EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(copy.ec.get()), EC_KEY_get0_public_key(copy.ec.get()),
                           EC_KEY_get0_public_key(source.ec.get()), nullptr),
              0);

    Bytes offCurve = xy;
    // Flipping the low bit of x's lowest byte moves the point, and the code expects the result to
    // be off the curve.
    offCurve[0] ^= 1;
    SoftKey refused(NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA);
    EXPECT_EQ(refused.setPublic(offCurve), 0);
    ERR_clear_error();
    // The buffer-to-EC_KEY helper refuses the same point with wrong_key and sets no public key.
    EXPECT_EQ(tv_eng_set_ossl_pub_key_from_buf(refused.ec.get(), offCurve.data(), offCurve.size()),
              0);
    EXPECT_TRUE(lastErrorIs(wrong_key));
    EXPECT_EQ(EC_KEY_get0_public_key(refused.ec.get()), nullptr);

    // One byte short of the 128 the point needs.
    size_t length = 127;
    Bytes small(127);
    ERR_clear_error();
    EXPECT_EQ(point2lebinpad(source.ec.get(), small.data(), &length), 0);
    EXPECT_TRUE(lastErrorIs(buffer_too_small));
    ERR_clear_error();
    Bytes full(128);
    length = full.size();
    // refused never received a public point, so there is nothing to convert.
    EXPECT_EQ(point2lebinpad(refused.ec.get(), full.data(), &length), 0);
    EXPECT_TRUE(lastErrorIs(no_public_key));

    // Curves outside the GOST sets, and the GOST test set, have no little-endian form here.
    for (const int nid : {NID_X9_62_prime256v1, NID_id_GostR3410_2001_TestParamSet}) {
        openssl::EcKeyPtr other(EC_KEY_new());
        openssl::EcGroupPtr group(nid == NID_X9_62_prime256v1 ? EC_GROUP_new_by_curve_name(nid)
                                                              : gost_curve_new_group(nid, false));
        ASSERT_TRUE(group);
        ASSERT_EQ(EC_KEY_set_group(other.get(), group.get()), 1);
        ERR_clear_error();
        EXPECT_EQ(point2lebinpad(other.get(), nullptr, &length), 0);
        EXPECT_TRUE(lastErrorIs(wrong_key));
    }
    openssl::EcKeyPtr bare(EC_KEY_new());
    ERR_clear_error();
    // An EC_KEY with no group fails earlier, with no_ec_group.
    EXPECT_EQ(point2lebinpad(bare.get(), nullptr, &length), 0);
    EXPECT_TRUE(lastErrorIs(no_ec_group));
}

// VKO and KEG agree between two parties and refuse wrong keys and UKM lengths.
TEST_F(SoftEcKeyTest, DerivationsAgreeAndCheckTheirInputs) {
    const struct {
        int algorithm;
        int paramNid;
    } kinds[] = {{NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
                 {NID_id_GostR3410_2012_256, NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
                 {NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.algorithm);
        SoftKey a(kind.algorithm, kind.paramNid), b(kind.algorithm, kind.paramNid);
        ASSERT_EQ(a.generate(), 1);
        ASSERT_EQ(b.generate(), 1);
        const Bytes aPub = a.publicXy(), bPub = b.publicXy();

        // Output length is 32 bytes for slot7 and 64 for slot6.
        Bytes ka(32), kb(32);
        const Bytes ukm8 = randomBytes(8);
        // Each party combines its own private key with the other's public point, and with the same
        // UKM both must reach the same bytes.
        ASSERT_EQ(a.derive(a.obj.ops->slot7, bPub, ukm8, ka), 1);
        ASSERT_EQ(b.derive(b.obj.ops->slot7, aPub, ukm8, kb), 1);
        EXPECT_EQ(ka, kb);
        ERR_clear_error();
        // slot7 takes an 8-byte UKM; 16 bytes is refused.
        EXPECT_EQ(a.derive(a.obj.ops->slot7, bPub, randomBytes(16), ka), 0);
        EXPECT_TRUE(lastErrorIs(wrong_ukm_len));

        Bytes ga(64), gb(64);
        const Bytes ukm = randomBytes(32);
        ERR_clear_error();
        // slot6 refuses 2001 keys with wrong_key, so for them the rest of the loop is skipped.
        if (kind.algorithm == NID_id_GostR3410_2001) {
            EXPECT_EQ(a.derive(a.obj.ops->slot6, bPub, ukm, ga), 0);
            EXPECT_TRUE(lastErrorIs(wrong_key));
            continue;
        }
        ASSERT_EQ(a.derive(a.obj.ops->slot6, bPub, ukm, ga), 1);
        ASSERT_EQ(b.derive(b.obj.ops->slot6, aPub, ukm, gb), 1);
        EXPECT_EQ(ga, gb);
        // A UKM of 23 bytes for 256-bit keys, or 15 for 512-bit keys, is expected to be refused.
        const size_t shortUkm = kind.algorithm == NID_id_GostR3410_2012_256 ? 23 : 15;
        ERR_clear_error();
        EXPECT_EQ(a.derive(a.obj.ops->slot6, bPub,
                           Bytes(ukm.begin(), ukm.begin() + static_cast<long>(shortUkm)), ga),
                  0);
        EXPECT_TRUE(lastErrorIs(wrong_ukm_len));
    }
}

// Content keys wrapped to a peer unwrap with the peer's key; a changed MAC or a wrong length is
// refused.
TEST_F(SoftEcKeyTest, KeyTransportRoundTrips) {
    const struct {
        int algorithm;
        int paramNid;
    } kinds[] = {{NID_id_GostR3410_2012_256, NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
                 {NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.algorithm);
        SoftKey sender(kind.algorithm, kind.paramNid), recipient(kind.algorithm, kind.paramNid);
        ASSERT_EQ(sender.generate(), 1);
        ASSERT_EQ(recipient.generate(), 1);
        const Bytes senderPub = sender.publicXy(), recipientPub = recipient.publicXy();
        const Bytes cek = randomBytes(32);

        // RFC 4357 with the CryptoPro-A parameter set.
        const Bytes ukm8 = randomBytes(8);
        Bytes mac(4), encrypted(32), out(32);
        // The sender uses its private key with the recipient's public point, and the recipient
        // mirrors this with the sender's point. The shared UKM makes both sides derive the same
        // wrapping key.
        ASSERT_EQ(tv_eng_encrypt_key_4357(&sender.obj, NID_id_Gost28147_89_CryptoPro_A_ParamSet,
                                          recipientPub.data(), recipientPub.size(), ukm8.data(),
                                          ukm8.size(), cek.data(), cek.size(), mac.data(),
                                          mac.size(), encrypted.data(), encrypted.size()),
                  1);
        ASSERT_EQ(
            tv_eng_decrypt_key_4357(&recipient.obj, NID_id_Gost28147_89_CryptoPro_A_ParamSet,
                                    senderPub.data(), senderPub.size(), ukm8.data(), ukm8.size(),
                                    mac.data(), 4, encrypted.data(), 32, out.data(), out.size()),
            1);
        EXPECT_EQ(out, cek);
        // A one-bit change to the 4-byte MAC makes unwrapping fail.
        mac[0] ^= 1;
        ERR_clear_error();
        EXPECT_EQ(
            tv_eng_decrypt_key_4357(&recipient.obj, NID_id_Gost28147_89_CryptoPro_A_ParamSet,
                                    senderPub.data(), senderPub.size(), ukm8.data(), ukm8.size(),
                                    mac.data(), 4, encrypted.data(), 32, out.data(), out.size()),
            0);
        // An output buffer of 48 rather than the 32-byte key is refused with buffer_too_small.
        Bytes wide(48);
        ERR_clear_error();
        EXPECT_EQ(
            tv_eng_decrypt_key_4357(&recipient.obj, NID_id_Gost28147_89_CryptoPro_A_ParamSet,
                                    senderPub.data(), senderPub.size(), ukm8.data(), ukm8.size(),
                                    mac.data(), 4, encrypted.data(), 32, wide.data(), wide.size()),
            0);
        EXPECT_TRUE(lastErrorIs(buffer_too_small));

        // KExp15 / KImp15 for Magma and Kuznyechik.
        const Bytes ukm = randomBytes(32);
        for (const int cipher : {32, 48}) {
            size_t length = 0;
            // With a null output, only the export size is returned: 40 for 32 and 48 for 48. A
            // 24-byte UKM passes this size query.
            ASSERT_EQ(tv_eng_encrypt_key_kexp15(&sender.obj, cipher, recipientPub.data(),
                                                recipientPub.size(), ukm.data(), 24, cek.data(),
                                                cek.size(), nullptr, &length),
                      1);
            EXPECT_EQ(length, cipher == 32 ? 40u : 48u);
            Bytes exported(length);
            ERR_clear_error();
            // The same 24-byte UKM is refused with wrong_ukm_len once an output buffer is given,
            // so the UKM length is checked only when exporting.
            EXPECT_EQ(tv_eng_encrypt_key_kexp15(&sender.obj, cipher, recipientPub.data(),
                                                recipientPub.size(), ukm.data(), 24, cek.data(),
                                                cek.size(), exported.data(), &length),
                      0);
            EXPECT_TRUE(lastErrorIs(wrong_ukm_len));
            ASSERT_EQ(tv_eng_encrypt_key_kexp15(&sender.obj, cipher, recipientPub.data(),
                                                recipientPub.size(), ukm.data(), ukm.size(),
                                                cek.data(), cek.size(), exported.data(), &length),
                      1);
            Bytes imported(32);
            ASSERT_EQ(tv_eng_decrypt_key_kimp15(
                          &recipient.obj, cipher, senderPub.data(), senderPub.size(), ukm.data(),
                          ukm.size(), exported.data(), length, imported.data(), imported.size()),
                      1);
            EXPECT_EQ(imported, cek);
            // Flipping the last exported byte makes import fail with crypt_invalid_key. The zeroed
            // output must stay unwritten.
            exported.back() ^= 1;
            Bytes untouched(32, 0);
            ERR_clear_error();
            EXPECT_EQ(tv_eng_decrypt_key_kimp15(
                          &recipient.obj, cipher, senderPub.data(), senderPub.size(), ukm.data(),
                          ukm.size(), exported.data(), length, untouched.data(), untouched.size()),
                      0);
            EXPECT_TRUE(lastErrorIs(crypt_invalid_key));
            EXPECT_EQ(untouched, Bytes(32, 0));
        }
    }
}

}  // namespace
