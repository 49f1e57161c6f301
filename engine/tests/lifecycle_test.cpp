// The host contract of the engine (load, init, default, use, unregister, finish, unload) and its
// refusals, run against OpenSSL's real ENGINE machinery.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <memory>

#include "engine_test_support.h"
#include "tv_engine.h"
#include "util/errors.h"

extern "C" {
unsigned long v_check(unsigned long v);
int bind_engine(ENGINE* e, const char* id, const dynamic_fns* fns);
}

namespace {

using tvtest::lastErrorIs;

// The host's exit steps before the unload.
void unregisterAndFinish(ENGINE* e) {
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_ciphers(e);
    ASSERT_EQ(ENGINE_finish(e), 1);
}

class HostContract : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }
};

TEST_F(HostContract, LoadInitDefaultUseUnload) {
    EXPECT_EQ(tv_eng_get0_engine(), nullptr);
    const int lib = ERR_TVENG_library_code();
    EXPECT_NE(lib, 0);
    ASSERT_EQ(tv_eng_load_engine(), 1);
    ENGINE* e = tv_eng_get0_engine();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(ENGINE_get_id(e), "tvengine");
    EXPECT_STREQ(ENGINE_get_name(e), "Tavinel engine");

    // Before init the selectors know NID 6 but have no method yet.
    EVP_PKEY_METHOD* pmeth = reinterpret_cast<EVP_PKEY_METHOD*>(1);
    EXPECT_EQ(ENGINE_get_pkey_meths(e)(e, &pmeth, nullptr, NID_rsaEncryption), 1);
    EXPECT_EQ(pmeth, nullptr);

    ASSERT_EQ(ENGINE_init(e), 1);
    ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);
    EXPECT_EQ(ENGINE_get_pkey_meths(e)(e, &pmeth, nullptr, NID_rsaEncryption), 1);
    EXPECT_NE(pmeth, nullptr);
    EVP_PKEY_ASN1_METHOD* ameth = nullptr;
    EXPECT_EQ(ENGINE_get_pkey_asn1_meths(e)(e, &ameth, nullptr, NID_X9_62_id_ecPublicKey), 1);
    EXPECT_NE(ameth, nullptr);
    EXPECT_EQ(ENGINE_get_pkey_asn1_meths(e)(e, &ameth, nullptr, NID_sha256), 0);

    // A second engine is refused; the first stays bound.
    ERR_clear_error();
    EXPECT_EQ(tv_eng_load_engine(), 0);
    EXPECT_TRUE(lastErrorIs(tveng::engine_has_been_already_created));
    EXPECT_EQ(tv_eng_get0_engine(), e);

    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_512);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(EVP_MD_get_size(md), 64);
    EXPECT_EQ(EVP_MD_get_block_size(md), 64);
    EXPECT_EQ(EVP_get_digestbyname("md_gost94"), ENGINE_get_digest(e, NID_id_GostR3411_94));

    unregisterAndFinish(e);
    EXPECT_EQ(tv_eng_unload_engine(), 1);
    EXPECT_EQ(tv_eng_get0_engine(), nullptr);
    EXPECT_EQ(ERR_TVENG_library_code(), lib);

    ERR_clear_error();
    EXPECT_EQ(tv_eng_unload_engine(), 0);
    EXPECT_TRUE(lastErrorIs(tveng::engine_has_not_been_initialized));

    // A new engine can be made after the old one is gone.
    ASSERT_EQ(tv_eng_load_engine(), 1);
    EXPECT_EQ(tv_eng_unload_engine(), 1);
}

TEST_F(HostContract, UnloadWhileAKeyIsHeldReportsReferencesRemained) {
    ASSERT_EQ(tv_eng_load_engine(), 1);
    ENGINE* e = tv_eng_get0_engine();
    ASSERT_EQ(ENGINE_init(e), 1);
    ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);

    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, e));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024), 0);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    openssl::EvpPkeyPtr key(raw);
    ctx.reset();

    unregisterAndFinish(e);
    ERR_clear_error();
    EXPECT_EQ(tv_eng_unload_engine(), 0);
    EXPECT_TRUE(lastErrorIs(tveng::references_remained));
    EXPECT_EQ(tv_eng_get0_engine(), e);  // still usable by the key's holder

    key.reset();
    EXPECT_EQ(tv_eng_get0_engine(), nullptr);
}

TEST(DynamicEntry, VersionCheckBoundaries) {
    EXPECT_EQ(v_check(0x30000), 0x30000UL);
    EXPECT_EQ(v_check(0x30001), 0x30000UL);
    EXPECT_EQ(v_check(0x2FFFF), 0UL);
    EXPECT_EQ(v_check(0), 0UL);
}

TEST(DynamicEntry, BindEngineChecksTheId) {
    dynamic_fns fns{};
    fns.static_state = ENGINE_get_static_state();
    struct Case {
        const char* id;
        int result;
    };
    const Case cases[] = {{"other", 0},    {"tvengine.so.bak", 0},          {"/opt/x/tvengine", 0},
                          {"tvengine", 1}, {"/opt/engines/tvengine.so", 1}, {nullptr, 1}};
    for (const Case& c : cases) {
        ENGINE* e = ENGINE_new();
        ERR_clear_error();
        EXPECT_EQ(bind_engine(e, c.id, &fns), c.result) << (c.id ? c.id : "NULL");
        if (c.result == 0) {
            EXPECT_TRUE(lastErrorIs(tveng::wrong_engine_id));
        } else {
            EXPECT_EQ(tv_eng_get0_engine(), e);
        }
        ENGINE_free(e);
        EXPECT_EQ(tv_eng_get0_engine(), nullptr);
    }
}

}  // namespace
