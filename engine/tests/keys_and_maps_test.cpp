// Engine key interface (base table refusals, ex_data attachment) and the identifier maps.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <tv_crypt.h>

#include <memory>

#include "crypto/id_maps.h"
#include "engine_test_support.h"
#include "tv_engine.h"
#include "util/engine_key.h"
#include "util/errors.h"

namespace {

using namespace tveng;
using tvtest::lastErrorIs;

// Tests that need the engine loaded but none of the GOST key set-up.
class EngineKeys : public tvtest::EngineLoaded {};

TEST_F(EngineKeys, NullKeyRefusesItsOperations) {
    // The null engine key has an operations table but no instance; each operation either refuses
    // or does nothing.
    EngKeyObj key = engKeyNull();
    ASSERT_NE(key.ops, nullptr);
    EXPECT_EQ(key.inst, nullptr);
    ERR_clear_error();
    EXPECT_EQ(key.ops->algorithm(&key), 0);
    // algorithm and sign both return 0 and push function_not_permitted; invalidate returns 0
    // without any error check here.
    EXPECT_TRUE(lastErrorIs(function_not_permitted));
    size_t length = 0;
    ERR_clear_error();
    EXPECT_EQ(key.ops->sign(&key, nullptr, 0, nullptr, &length, nullptr), 0);
    EXPECT_TRUE(lastErrorIs(function_not_permitted));
    EXPECT_EQ(key.ops->invalidate(&key), 0);
    key.ops->free(&key);  // nothing to free
}

TEST_F(EngineKeys, AttachDetachAndHalfSetSlots) {
    openssl::RsaPtr rsa(RSA_new());
    // An RSA with nothing attached reads back as an instance of nullptr.
    EXPECT_EQ(engKeyOfRsa(rsa.get()).inst, nullptr);

    int marker = 0;
    // marker is just a distinct address, so the instance read back can be compared by pointer.
    const EngKeyObj key{engKeyBaseTable(), &marker};
    ASSERT_EQ(engKeyAttachRsa(rsa.get(), key), 1);
    EngKeyObj found = engKeyOfRsa(rsa.get());
    EXPECT_EQ(found.inst, &marker);
    EXPECT_EQ(found.ops, engKeyBaseTable());

    // Table slot set, instance slot NULL: the null engine key.
    ASSERT_EQ(engKeyAttachRsa(rsa.get(), EngKeyObj{engKeyBaseTable(), nullptr}), 1);
    EXPECT_EQ(engKeyOfRsa(rsa.get()).inst, nullptr);

    openssl::EcKeyPtr ec(EC_KEY_new());
    ASSERT_EQ(engKeyAttachEc(ec.get(), key), 1);
    EXPECT_EQ(engKeyOfEc(ec.get()).inst, &marker);
    // Detaching clears the attachment, so reading back gives a null instance again.
    engKeyDetachEc(ec.get());
    EXPECT_EQ(engKeyOfEc(ec.get()).inst, nullptr);
}

TEST(IdentifierMaps, Curves) {
    struct Case {
        int nid;
        int crypt;
    };
    // Several parameter sets share one curve. The test set also maps to CryptoPro A, and a nid
    // that is not a curve (sha256 here) yields CryptoPro A as well.
    const Case cases[] = {
        {NID_id_tc26_gost_3410_2012_256_paramSetA, TV_CRYPT_CURVE_TC26_256_A},
        {NID_id_GostR3410_2001_CryptoPro_A_ParamSet, TV_CRYPT_CURVE_CRYPTOPRO_A},
        {NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet, TV_CRYPT_CURVE_CRYPTOPRO_A},
        {NID_id_tc26_gost_3410_2012_256_paramSetB, TV_CRYPT_CURVE_CRYPTOPRO_A},
        {NID_id_GostR3410_2001_TestParamSet, TV_CRYPT_CURVE_CRYPTOPRO_A},
        {NID_id_GostR3410_2001_CryptoPro_B_ParamSet, TV_CRYPT_CURVE_CRYPTOPRO_B},
        {NID_id_tc26_gost_3410_2012_256_paramSetC, TV_CRYPT_CURVE_CRYPTOPRO_B},
        {NID_id_GostR3410_2001_CryptoPro_C_ParamSet, TV_CRYPT_CURVE_CRYPTOPRO_C},
        {NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, TV_CRYPT_CURVE_CRYPTOPRO_C},
        {NID_id_tc26_gost_3410_2012_256_paramSetD, TV_CRYPT_CURVE_CRYPTOPRO_C},
        {NID_id_tc26_gost_3410_2012_512_paramSetA, TV_CRYPT_CURVE_TC26_512_A},
        {NID_id_tc26_gost_3410_2012_512_paramSetB, TV_CRYPT_CURVE_TC26_512_B},
        {NID_id_tc26_gost_3410_2012_512_paramSetC, TV_CRYPT_CURVE_TC26_512_C},
        {NID_sha256, TV_CRYPT_CURVE_CRYPTOPRO_A},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tv_eng_curve_nid_to_crypt(c.nid), c.crypt) << c.nid;
    }
}

TEST(IdentifierMaps, DigestsCipherParamsModesAndMasks) {
    EXPECT_EQ(tv_eng_digest_nid_to_crypt(NID_id_GostR3411_94),
              TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO);
    EXPECT_EQ(tv_eng_digest_nid_to_crypt(NID_id_GostR3411_2012_512), TV_CRYPT_HASH_STREEBOG_512);
    // SHA-1, which is not a GOST digest, maps to Streebog-256.
    EXPECT_EQ(tv_eng_digest_nid_to_crypt(NID_sha1), TV_CRYPT_HASH_STREEBOG_256);

    EXPECT_EQ(tv_eng_cipher_param_nid_to_crypt(NID_id_Gost28147_89_CryptoPro_A_ParamSet),
              TV_CRYPT_CIPHER_GOST89_CPA);
    EXPECT_EQ(tv_eng_cipher_param_nid_to_crypt(NID_id_Gost28147_89_CryptoPro_D_ParamSet),
              TV_CRYPT_CIPHER_GOST89_CPD);
    EXPECT_EQ(tv_eng_cipher_param_nid_to_crypt(NID_id_Gost28147_89_TestParamSet),
              TV_CRYPT_CIPHER_GOST89_TEST);
    EXPECT_EQ(tv_eng_cipher_param_nid_to_crypt(NID_id_tc26_gost_28147_param_Z),
              TV_CRYPT_CIPHER_GOST89_Z);

    // The second argument only changes OFB, which gives CNT when true and OFB when false. CBC is
    // accepted with the no-padding flag set, and wrap mode maps to CFB.
    EXPECT_EQ(tv_eng_cipher_mode_to_crypt(EVP_CIPH_ECB_MODE, false), TV_CRYPT_MODE_ECB);
    EXPECT_EQ(tv_eng_cipher_mode_to_crypt(EVP_CIPH_CBC_MODE | EVP_CIPH_NO_PADDING, true),
              TV_CRYPT_MODE_CBC);
    EXPECT_EQ(tv_eng_cipher_mode_to_crypt(EVP_CIPH_CTR_MODE, false), TV_CRYPT_MODE_CTR);
    EXPECT_EQ(tv_eng_cipher_mode_to_crypt(EVP_CIPH_OFB_MODE, true), TV_CRYPT_MODE_CNT);
    EXPECT_EQ(tv_eng_cipher_mode_to_crypt(EVP_CIPH_OFB_MODE, false), TV_CRYPT_MODE_OFB);
    EXPECT_EQ(tv_eng_cipher_mode_to_crypt(EVP_CIPH_CFB_MODE, false), TV_CRYPT_MODE_CFB);
    EXPECT_EQ(tv_eng_cipher_mode_to_crypt(EVP_CIPH_WRAP_MODE, false), TV_CRYPT_MODE_CFB);

    // Checks the first TLSTREE mask for Magma and the third for Kuznyechik, as 64-bit values.
    EXPECT_EQ(tv_eng_tlstree_masks(TV_CRYPT_CIPHER_MAGMA)[0], 0xFFFFFFC000000000ULL);
    EXPECT_EQ(tv_eng_tlstree_masks(TV_CRYPT_CIPHER_KUZNYECHIK)[2], 0xFFFFFFFFFFFFFFC0ULL);
}

}  // namespace
