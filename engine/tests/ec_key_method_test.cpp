// The engine's EC_KEY method with a recording ECDSA key and with OpenSSL's own keys, and the
// software GOST keys made by tv_eng_soft_ec_key_new, checked with OpenSSL's EC arithmetic.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>

#include "crypto/point_conv.h"
#include "engine_test_support.h"
#include "recording_key.h"
#include "soft/soft_ec_key.h"
#include "tv_engine.h"
#include "util/ec_key_method.h"
#include "util/errors.h"
#include "util/pkey_sign.h"

namespace {

using namespace tveng;
using namespace tvtest;

class EcKeyMethodTest : public ::testing::Test {
protected:
    // The engine must be loaded and initialised before any test calls tv_eng_ec_key_new; a fatal
    // failure here skips the test body, so `real` is never used half-made.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startEngine(&m_engine, false));
        real.reset(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
        ASSERT_TRUE(real);
        ASSERT_EQ(EC_KEY_generate_key(real.get()), 1);
    }
    // Reverses SetUp: the OpenSSL key is released first, then the engine's functional reference
    // and the load itself.
    void TearDown() override {
        real.reset();
        stopEngine(m_engine, false);
    }

    // An engine EC_KEY holding the public half of `real`, optionally carrying a recording key.
    openssl::EcKeyPtr engineKey(Recorder* rec) {
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void; a failure is recorded and the possibly empty key is still returned.
        openssl::EcKeyPtr ec(tv_eng_ec_key_new());
        EXPECT_TRUE(ec);
        EXPECT_EQ(EC_KEY_set_group(ec.get(), EC_KEY_get0_group(real.get())), 1);
        EXPECT_EQ(EC_KEY_set_public_key(ec.get(), EC_KEY_get0_public_key(real.get())), 1);
        if (rec != nullptr) {
            // Only when a recorder is given does the key carry an engine key; without one, `ec`
            // holds just the public half of `real`.
            EXPECT_EQ(engKeyAttachEc(ec.get(), recordingKey(ecdsaTable(), rec)), 1);
        }
        return ec;
    }

    // The token's answer: a real signature of `real` as raw r || s (32 bytes each).
    void answerWithRealSignature(Recorder& rec) {
        // The lambda keeps the raw pointer, so `real` must outlive every call of `rec.answer`; the
        // fixture holds it until TearDown.
        EC_KEY* key = real.get();
        rec.answer = [key](const Bytes& digest) {
            openssl::EcdsaSigPtr sig(
                ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), key));
            // BN_bn2binpad left-pads with zeros, so an r or s shorter than 32 bytes (one whose top
            // byte is zero) still fills its whole half of the 64 bytes.
            Bytes raw(64);
            BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
            return raw;
        };
    }

    // OpenSSL-generated P-256 key with both halves; the reference signer behind the recorder and
    // the verifier of every engine signature.
    openssl::EcKeyPtr real{nullptr};
    // Engine handle with the functional reference taken in SetUp and released in TearDown.
    ENGINE* m_engine = nullptr;
};

TEST_F(EcKeyMethodTest, SignSigGoesToTheEngineKeyAndVerifiesWithOpenssl) {
    Recorder rec;
    answerWithRealSignature(rec);
    openssl::EcKeyPtr ec = engineKey(&rec);
    const Bytes digest = randomBytes(32);
    // The sign goes through the engine's EC_KEY method to the recorder, which answers with
    // `real`'s raw r || s; the method must turn that into an ECDSA_SIG.
    openssl::EcdsaSigPtr sig(ECDSA_do_sign(digest.data(), 32, ec.get()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(rec.signs, 1);
    EXPECT_EQ(rec.input, digest);
    // The output room offered to the key must equal ECDSA_size, 72 bytes for P-256.
    EXPECT_EQ(rec.room, static_cast<size_t>(ECDSA_size(ec.get())));
    // Verifying with `real` shows that the raw r || s was converted into a correct ECDSA_SIG.
    EXPECT_EQ(ECDSA_do_verify(digest.data(), 32, sig.get(), real.get()), 1);

    // A failing key: NULL with ERR_R_INTERNAL_ERROR last on the queue.
    rec.answer = nullptr;
    // Clearing the queue first lets ERR_peek_last_error below see only what this failed sign
    // pushed.
    ERR_clear_error();
    EXPECT_EQ(ECDSA_do_sign(digest.data(), 32, ec.get()), nullptr);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), ERR_R_INTERNAL_ERROR);
    // The library code must be the engine's own, not OpenSSL's ECDSA code.
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_TVENG_library_code());
}

// Without engine key the method is OpenSSL's: signatures verify and ECDH agrees.
TEST_F(EcKeyMethodTest, KeyWithoutEngineKeyBehavesAsOpensslsOwn) {
    openssl::EcKeyPtr ec(tv_eng_ec_key_new());
    ASSERT_TRUE(ec);
    ASSERT_EQ(EC_KEY_set_group(ec.get(), EC_KEY_get0_group(real.get())), 1);
    // With no engine key attached, generating must give an ordinary private key through OpenSSL's
    // code.
    ASSERT_EQ(EC_KEY_generate_key(ec.get()), 1);
    const Bytes digest = randomBytes(32);
    openssl::EcdsaSigPtr sig(ECDSA_do_sign(digest.data(), 32, ec.get()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(ECDSA_do_verify(digest.data(), 32, sig.get(), ec.get()), 1);

    // ECDH both ways: our private key with `real`'s point, then `real`'s private key with ours;
    // both 32-byte P-256 secrets must match.
    Bytes ours(32), theirs(32);
    ASSERT_EQ(
        ECDH_compute_key(ours.data(), 32, EC_KEY_get0_public_key(real.get()), ec.get(), nullptr),
        32);
    ASSERT_EQ(
        ECDH_compute_key(theirs.data(), 32, EC_KEY_get0_public_key(ec.get()), real.get(), nullptr),
        32);
    EXPECT_EQ(ours, theirs);
}

TEST_F(EcKeyMethodTest, ComputeKeyGoesToTheEngineKey) {
    Recorder rec;
    openssl::EcKeyPtr ec = engineKey(&rec);
    Bytes out(32);
    // The test expects 32 bytes of 0xAB from the recorder rather than a real ECDH secret, so
    // equality shows the output came from the engine key and not from OpenSSL's arithmetic.
    EXPECT_EQ(ECDH_compute_key(out.data(), out.size(), EC_KEY_get0_public_key(real.get()), ec.get(),
                               nullptr),
              32);
    EXPECT_EQ(rec.computes, 1);
    EXPECT_EQ(out, Bytes(32, 0xAB));
}

// Freeing releases the engine key exactly once; a copy gets its own key (slot 8) so that the
// original and the copy each free theirs once; a failed clone fails the copy.
TEST_F(EcKeyMethodTest, FreeAndCopyReleaseEachEngineKeyOnce) {
    {
        Recorder rec;
        // The temporary key is freed at once; the recording key must be released exactly once.
        engineKey(&rec).reset();
        EXPECT_EQ(rec.frees, 1);
    }
    {
        Recorder rec;
        answerWithRealSignature(rec);
        openssl::EcKeyPtr ec = engineKey(&rec);
        // EC_KEY_dup must ask the recorder for one clone and attach a distinct instance to the
        // copy.
        openssl::EcKeyPtr copy(EC_KEY_dup(ec.get()));
        ASSERT_TRUE(copy);
        EXPECT_EQ(rec.clones, 1);
        const EngKeyObj original = engKeyOfEc(ec.get());
        const EngKeyObj cloned = engKeyOfEc(copy.get());
        ASSERT_NE(cloned.inst, nullptr);
        EXPECT_NE(cloned.inst, original.inst);
        // Freeing the original first shows that the copy's key survives it: one free so far, and
        // the copy still signs.
        ec.reset();
        EXPECT_EQ(rec.frees, 1);
        const Bytes digest = randomBytes(32);
        openssl::EcdsaSigPtr sig(ECDSA_do_sign(digest.data(), 32, copy.get()));
        EXPECT_TRUE(sig);
        copy.reset();
        EXPECT_EQ(rec.frees, 2);
    }
    {
        Recorder rec;
        rec.failClone = true;
        openssl::EcKeyPtr ec = engineKey(&rec);
        // A failed clone makes EC_KEY_dup return NULL without freeing the original's recording
        // key; that key is freed only when `ec` goes.
        EXPECT_EQ(EC_KEY_dup(ec.get()), nullptr);
        EXPECT_EQ(rec.frees, 0);
        ec.reset();
        EXPECT_EQ(rec.frees, 1);
    }
}

// --- software GOST keys ---

struct GostCase {
    // Key algorithm NID passed to tv_eng_soft_ec_key_new.
    int algorithm;
    // Parameter-set NID, which must become the group's curve name.
    int paramNid;
    // Hash and coordinate length in bytes; a signature is 2n bytes, e.g. 64 for n = 32.
    size_t n;
    // Cofactor the group must report.
    int cofactor;
};
// One 256-bit key of each algorithm and one 512-bit key, covering cofactors 1 and 4.
const GostCase kGostCases[] = {
    {NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_A_ParamSet, 32, 1},
    {NID_id_GostR3410_2012_256, NID_id_tc26_gost_3410_2012_256_paramSetA, 32, 4},
    {NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetC, 64, 4},
};

// Calls the software key's generate entry straight through its ops table; the tests expect 1 on
// success.
int callGenerate(EC_KEY* ec) {
    EngKeyObj key = engKeyOfEc(ec);
    return reinterpret_cast<GenerateFn>(key.ops->generate)(&key);
}

// Offers 2n bytes and shrinks to the length the key reports; a failure gives an empty vector,
// which a check of the size against 2n catches.
Bytes softSign(EC_KEY* ec, const Bytes& hash, size_t n) {
    EngKeyObj key = engKeyOfEc(ec);
    Bytes sig(2 * n);
    size_t length = sig.size();
    if (key.ops->sign(&key, hash.data(), hash.size(), sig.data(), &length, nullptr) != 1) {
        return {};
    }
    sig.resize(length);
    return sig;
}

// GOST R 34.10 verification in OpenSSL's arithmetic: the signature is s || r big-endian, the
// hash a little-endian number.
bool gostVerify(const EC_KEY* ec, const Bytes& hash, const Bytes& sig) {
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    const BIGNUM* q = EC_GROUP_get0_order(group);
    // n is half the signature: for a 64-byte signature s is bytes 0..31 and r bytes 32..63.
    const int n = static_cast<int>(sig.size() / 2);
    openssl::BnCtxPtr ctx(BN_CTX_new());
    // Unlike s and r, the hash is read little-endian.
    openssl::BignumPtr e(BN_lebin2bn(hash.data(), static_cast<int>(hash.size()), nullptr));
    openssl::BignumPtr s(BN_bin2bn(sig.data(), n, nullptr));
    openssl::BignumPtr r(BN_bin2bn(sig.data() + n, n, nullptr));
    openssl::BignumPtr v(BN_new()), z1(BN_new()), z2(BN_new());
    openssl::BignumPtr x(BN_new());
    openssl::EcPointPtr c(EC_POINT_new(group));
    if (BN_nnmod(e.get(), e.get(), q, ctx.get()) != 1) {
        return false;
    }
    // A zero e is replaced by 1 so that its inverse below exists.
    if (BN_is_zero(e.get())) {
        BN_one(e.get());
    }
    // Computes v = e⁻¹, z1 = s·v, z2 = −r·v mod q and C = z1·G + z2·Q; the signature holds only
    // when C's x mod q equals r, and any failed step gives false.
    return BN_mod_inverse(v.get(), e.get(), q, ctx.get()) != nullptr &&
           BN_mod_mul(z1.get(), s.get(), v.get(), q, ctx.get()) == 1 &&
           BN_mod_mul(z2.get(), r.get(), v.get(), q, ctx.get()) == 1 &&
           BN_mod_sub(z2.get(), q, z2.get(), q, ctx.get()) == 1 &&
           EC_POINT_mul(group, c.get(), z1.get(), EC_KEY_get0_public_key(ec), z2.get(),
                        ctx.get()) == 1 &&
           EC_POINT_get_affine_coordinates(group, c.get(), x.get(), nullptr, ctx.get()) == 1 &&
           BN_nnmod(x.get(), x.get(), q, ctx.get()) == 1 && BN_cmp(x.get(), r.get()) == 0;
}

// Counts slot 0 of a software key while keeping its behaviour.
int g_softFrees = 0;
// The software key's own free, which countingSoftFree passes each call on to.
void (*g_softFree)(EngKeyObj*) = nullptr;
// Copy of the software table with free replaced; global so it outlives the EC_KEY that points at
// it.
EngKeyOps g_countingSoftTable;
void countingSoftFree(EngKeyObj* key) {
    ++g_softFrees;
    g_softFree(key);
}
// Reattaches the same instance with the counting table. Call it only on a key still carrying its
// original table, and reset g_softFrees before it.
void countFrees(EC_KEY* ec) {
    const EngKeyObj key = engKeyOfEc(ec);
    ASSERT_TRUE(tv_eng_soft_ec_key_is(&key));
    g_countingSoftTable = *key.ops;
    g_softFree = key.ops->free;
    g_countingSoftTable.free = countingSoftFree;
    ASSERT_EQ(engKeyAttachEc(ec, EngKeyObj{&g_countingSoftTable, key.inst}), 1);
}

using SoftEcKeyNewTest = EcKeyMethodTest;

TEST_F(SoftEcKeyNewTest, NewKeyHasTheParameterSetGroupAndSignsForOpenssl) {
    for (const GostCase& c : kGostCases) {
        SCOPED_TRACE(c.paramNid);
        openssl::EcKeyPtr ec(tv_eng_soft_ec_key_new(c.algorithm, c.paramNid));
        ASSERT_TRUE(ec);
        // A new software key uses the engine's EC_KEY method.
        EXPECT_EQ(EC_KEY_get_method(ec.get()), tv_eng_ec_key_meth());
        const EC_GROUP* group = EC_KEY_get0_group(ec.get());
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(EC_GROUP_get_curve_name(group), c.paramNid);
        EXPECT_TRUE(BN_is_word(EC_GROUP_get0_cofactor(group), c.cofactor));
        EngKeyObj key = engKeyOfEc(ec.get());
        ASSERT_NE(key.inst, nullptr);
        EXPECT_EQ(key.ops->algorithm(&key), c.algorithm);

        // Generating must store d and the public point in the EC_KEY; d·G must equal that point.
        ASSERT_EQ(callGenerate(ec.get()), 1);
        const BIGNUM* d = EC_KEY_get0_private_key(ec.get());
        ASSERT_NE(d, nullptr);
        openssl::EcPointPtr q(EC_POINT_new(group));
        ASSERT_EQ(EC_POINT_mul(group, q.get(), d, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(EC_POINT_cmp(group, q.get(), EC_KEY_get0_public_key(ec.get()), nullptr), 0);

        const Bytes hash = randomBytes(c.n);
        Bytes sig = softSign(ec.get(), hash, c.n);
        ASSERT_EQ(sig.size(), 2 * c.n);
        EXPECT_TRUE(gostVerify(ec.get(), hash, sig));
        // Flipping one bit of byte 3, inside s, must make verification fail.
        sig[3] ^= 1;
        EXPECT_FALSE(gostVerify(ec.get(), hash, sig));
    }
}

TEST_F(SoftEcKeyNewTest, FreeingTheEcKeyFreesTheSoftwareKeyOnce) {
    // The counter is global, so it is reset before counting.
    g_softFrees = 0;
    EC_KEY* ec =
        tv_eng_soft_ec_key_new(NID_id_GostR3410_2012_256, NID_id_tc26_gost_3410_2012_256_paramSetB);
    ASSERT_NE(ec, nullptr);
    countFrees(ec);
    EC_KEY_free(ec);
    EXPECT_EQ(g_softFrees, 1);
}

TEST_F(SoftEcKeyNewTest, UnknownParameterSetGivesNull) {
    ERR_clear_error();
    // prime256v1 is not a GOST parameter set, so no key is made and an error is queued.
    EXPECT_EQ(tv_eng_soft_ec_key_new(NID_id_GostR3410_2012_256, NID_X9_62_prime256v1), nullptr);
    EXPECT_NE(ERR_peek_last_error(), 0UL);
}

// A copy of an EC_KEY with a software key gets a key of its own with the same key parts: both
// sign for the same public key, and each is freed once, in either order.
TEST_F(SoftEcKeyNewTest, CopiesGetTheirOwnSoftwareKey) {
    for (const GostCase& c : kGostCases) {
        SCOPED_TRACE(c.paramNid);
        openssl::EcKeyPtr ec(tv_eng_soft_ec_key_new(c.algorithm, c.paramNid));
        ASSERT_TRUE(ec);
        ASSERT_EQ(callGenerate(ec.get()), 1);
        openssl::EcKeyPtr copy(EC_KEY_dup(ec.get()));
        ASSERT_TRUE(copy);
        const EngKeyObj a = engKeyOfEc(ec.get());
        EngKeyObj b = engKeyOfEc(copy.get());
        ASSERT_TRUE(tv_eng_soft_ec_key_is(&b));
        // The copy gets its own instance for the same algorithm and the same public point.
        EXPECT_NE(a.inst, b.inst);
        EXPECT_EQ(b.ops->algorithm(&b), c.algorithm);
        EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(ec.get()), EC_KEY_get0_public_key(ec.get()),
                               EC_KEY_get0_public_key(copy.get()), nullptr),
                  0);
        g_softFrees = 0;
        // Counting goes on the original only: freeing it counts one free, and the copy then still
        // signs for its own public key.
        countFrees(ec.get());
        ec.reset();
        EXPECT_EQ(g_softFrees, 1);
        const Bytes hash = randomBytes(c.n);
        EXPECT_TRUE(gostVerify(copy.get(), hash, softSign(copy.get(), hash, c.n)));

        // A public-only key copies too.
        openssl::EcKeyPtr pub(tv_eng_soft_ec_key_new(c.algorithm, c.paramNid));
        ASSERT_TRUE(pub);
        // Both coordinates, n bytes each, taken little-endian from the copy's point and loaded
        // through set_public into a fresh key that has only a public half.
        Bytes xy(2 * c.n);
        size_t length = xy.size();
        ASSERT_EQ(point2lebinpad(copy.get(), xy.data(), &length), 1);
        EngKeyObj pk = engKeyOfEc(pub.get());
        ASSERT_EQ(reinterpret_cast<SetPublicFn>(pk.ops->set_public)(&pk, xy.data(), length), 1);
        openssl::EcKeyPtr pubCopy(EC_KEY_dup(pub.get()));
        ASSERT_TRUE(pubCopy);
        EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(pub.get()), EC_KEY_get0_public_key(pub.get()),
                               EC_KEY_get0_public_key(pubCopy.get()), nullptr),
                  0);
        // Even a public-only copy gets its own software key.
        EXPECT_NE(engKeyOfEc(pubCopy.get()).inst, pk.inst);
    }
}

// The shared pkey sign on GOST keys: 64 or 128 bytes from slot 2, verified in OpenSSL's
// arithmetic; a GOST pkey without engine key is refused.
TEST_F(SoftEcKeyNewTest, PkeySignOfGostKeys) {
    ENGINE* e = tv_eng_get0_engine();
    ASSERT_EQ(ENGINE_register_pkey_asn1_meths(e), 1);
    for (const GostCase& c : kGostCases) {
        SCOPED_TRACE(c.paramNid);
        EC_KEY* ec = tv_eng_soft_ec_key_new(c.algorithm, c.paramNid);
        ASSERT_NE(ec, nullptr);
        openssl::EvpPkeyPtr pkey(EVP_PKEY_new());
        // EVP_PKEY_assign hands ownership of `ec` to pkey; `ec` is still used below while pkey
        // lives, and is never freed by itself.
        ASSERT_EQ(EVP_PKEY_assign(pkey.get(), c.algorithm, ec), 1);
        ASSERT_EQ(callGenerate(ec), 1);
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), e));
        ASSERT_TRUE(ctx);
        const Bytes hash = randomBytes(c.n);
        size_t length = 0;
        // A null buffer asks for the length only: 2n, i.e. 64 or 128 bytes.
        ASSERT_EQ(tv_eng_pkey_sign(ctx.get(), nullptr, &length, hash.data(), hash.size()), 1);
        ASSERT_EQ(length, 2 * c.n);
        Bytes sig(length);
        ASSERT_EQ(tv_eng_pkey_sign(ctx.get(), sig.data(), &length, hash.data(), hash.size()), 1);
        EXPECT_TRUE(gostVerify(ec, hash, sig));

        EC_KEY* bare = EC_KEY_new();
        ASSERT_NE(bare, nullptr);
        openssl::EvpPkeyPtr plain(EVP_PKEY_new());
        // `bare` is assigned before its group is set, so pkey owns it even if the next assertion
        // returns.
        ASSERT_EQ(EVP_PKEY_assign(plain.get(), c.algorithm, bare), 1);
        ASSERT_EQ(EC_KEY_set_group(bare, EC_KEY_get0_group(ec)), 1);
        openssl::EvpPkeyCtxPtr plainCtx(EVP_PKEY_CTX_new(plain.get(), e));
        ASSERT_TRUE(plainCtx);
        ERR_clear_error();
        // A GOST pkey whose EC_KEY has only a group and no engine key must be refused with
        // wrong_key.
        EXPECT_EQ(tv_eng_pkey_sign(plainCtx.get(), sig.data(), &length, hash.data(), hash.size()),
                  0);
        EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), wrong_key);
    }
    ENGINE_unregister_pkey_asn1_meths(e);
}

// Parameter copies and duplicates of GOST pkeys never share a software key: each EVP_PKEY
// frees its own (run under the address sanitizer, a shared key shows as a double free).
TEST_F(SoftEcKeyNewTest, PkeyParameterCopiesAndDuplicatesOwnTheirKeys) {
    ENGINE* e = tv_eng_get0_engine();
    ASSERT_EQ(ENGINE_register_pkey_asn1_meths(e), 1);
    EC_KEY* ec =
        tv_eng_soft_ec_key_new(NID_id_GostR3410_2012_256, NID_id_tc26_gost_3410_2012_256_paramSetA);
    ASSERT_NE(ec, nullptr);
    openssl::EvpPkeyPtr from(EVP_PKEY_new());
    ASSERT_EQ(EVP_PKEY_assign(from.get(), NID_id_GostR3410_2012_256, ec), 1);
    ASSERT_EQ(callGenerate(ec), 1);

    openssl::EvpPkeyPtr to(EVP_PKEY_new());
    // Copying parameters into an empty pkey must give it an EC_KEY with its own software key and
    // the same parameter set.
    ASSERT_EQ(EVP_PKEY_copy_parameters(to.get(), from.get()), 1);
    const EC_KEY* copied = ecOf(to.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(engKeyOfEc(copied).inst, engKeyOfEc(ec).inst);
    EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(copied)),
              NID_id_tc26_gost_3410_2012_256_paramSetA);

    // EVP_PKEY_dup may fail for these keys; the mark drops any errors it leaves, and the check
    // runs only when it succeeded.
    ERR_set_mark();
    openssl::EvpPkeyPtr dup(EVP_PKEY_dup(from.get()));
    ERR_pop_to_mark();
    if (dup) {
        EXPECT_NE(engKeyOfEc(ecOf(dup.get())).inst, engKeyOfEc(ec).inst);
    }
    // Each pkey is freed explicitly before the ASN.1 methods are unregistered.
    from.reset();
    to.reset();
    dup.reset();
    ENGINE_unregister_pkey_asn1_meths(e);
}

}  // namespace
