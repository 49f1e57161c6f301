// The host contract of the engine (load, init, default, use, unregister, finish, unload) and its
// refusals, run against OpenSSL's real ENGINE machinery.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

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
    // Order of teardown: the four method tables are unregistered first, then the functional
    // reference taken by ENGINE_init is released. A failing ASSERT here only returns from this
    // helper, so the calling test goes on to the unload.
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_ciphers(e);
    ASSERT_EQ(ENGINE_finish(e), 1);
}

std::string lastErrorText() {
    char text[256] = {};
    // The last error is peeked, not popped, so a later lastErrorIs still sees it. Text longer than
    // 255 characters is cut to fit the buffer.
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    return text;
}

class HostContract : public ::testing::Test {
protected:
    // No configuration file is read, so only what these tests load is active in the process.
    static void SetUpTestSuite() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }
};

TEST_F(HostContract, LoadInitDefaultUseUnload) {
    // Each test leaves no engine behind, so a fresh test starts with none bound.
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
    // Setting the engine as the default for every method happens only after ENGINE_init succeeds.
    ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);
    EXPECT_EQ(ENGINE_get_pkey_meths(e)(e, &pmeth, nullptr, NID_rsaEncryption), 1);
    EXPECT_NE(pmeth, nullptr);
    EVP_PKEY_ASN1_METHOD* ameth = nullptr;
    EXPECT_EQ(ENGINE_get_pkey_asn1_meths(e)(e, &ameth, nullptr, NID_X9_62_id_ecPublicKey), 1);
    EXPECT_NE(ameth, nullptr);
    // A NID the asn1 selector does not list gives 0 instead of a method.
    EXPECT_EQ(ENGINE_get_pkey_asn1_meths(e)(e, &ameth, nullptr, NID_sha256), 0);

    // A second engine is refused; the first stays bound.
    ERR_clear_error();
    // The refusal leaves the first engine in place: the check two lines down gets the same pointer
    // back.
    EXPECT_EQ(tv_eng_load_engine(), 0);
    EXPECT_TRUE(lastErrorIs(tveng::engine_has_been_already_created));
    EXPECT_EQ(tv_eng_get0_engine(), e);

    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_512);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(EVP_MD_get_size(md), 64);
    EXPECT_EQ(EVP_MD_get_block_size(md), 64);
    // Looking the digest up by name gives the very EVP_MD the engine hands out for that NID.
    EXPECT_EQ(EVP_get_digestbyname("md_gost94"), ENGINE_get_digest(e, NID_id_GostR3411_94));

    unregisterAndFinish(e);
    EXPECT_EQ(tv_eng_unload_engine(), 1);
    EXPECT_EQ(tv_eng_get0_engine(), nullptr);
    EXPECT_EQ(ERR_TVENG_library_code(), lib);

    ERR_clear_error();
    // With no engine bound, a second unload fails and pushes engine_has_not_been_initialized.
    EXPECT_EQ(tv_eng_unload_engine(), 0);
    EXPECT_TRUE(lastErrorIs(tveng::engine_has_not_been_initialized));

    // A new engine can be made after the old one is gone.
    ASSERT_EQ(tv_eng_load_engine(), 1);
    // An engine that was loaded but never initialised unloads directly, with no finish step.
    EXPECT_EQ(tv_eng_unload_engine(), 1);
}

// Keys that OpenSSL makes itself behave as without the engine while it is the default for every
// method: generated through the public API, they sign and verify.
TEST_F(HostContract, OpensslsOwnKeysWorkWithTheEngineAsDefault) {
    ASSERT_EQ(tv_eng_load_engine(), 1);
    ENGINE* e = tv_eng_get0_engine();
    ASSERT_EQ(ENGINE_init(e), 1);
    ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);
    // Both keys come from OpenSSL's own key generation, with no engine key attached, while the
    // engine is the default for all methods.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keys[] = {
        {EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free},
        {EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free},
    };
    const unsigned char data[] = "signed by OpenSSL's own key";
    for (const auto& key : keys) {
        ASSERT_NE(key, nullptr) << lastErrorText();
        SCOPED_TRACE(EVP_PKEY_get0_type_name(key.get()));
        // 512 bytes covers both a 256-byte RSA-2048 signature and a DER P-256 signature.
        unsigned char sig[512];
        size_t length = sizeof sig;
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(),
                                                                           EVP_MD_CTX_free);
        ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
        ASSERT_EQ(EVP_DigestSign(sign.get(), sig, &length, data, sizeof data), 1)
            << lastErrorText();
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(),
                                                                             EVP_MD_CTX_free);
        ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(verify.get(), sig, length, data, sizeof data), 1);
    }
    unregisterAndFinish(e);
    EXPECT_EQ(tv_eng_unload_engine(), 1);
}

TEST_F(HostContract, UnloadWhileAKeyIsHeldReportsReferencesRemained) {
    ASSERT_EQ(tv_eng_load_engine(), 1);
    ENGINE* e = tv_eng_get0_engine();
    ASSERT_EQ(ENGINE_init(e), 1);
    ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);

    // A GOST key: the engine's own kind, which holds the engine (RSA and EC keys of OpenSSL's
    // own do not).
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, e));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_GT(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A"), 0);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    openssl::EvpPkeyPtr key(raw);
    // Releasing the context drops its own hold, so afterwards only the key keeps the engine alive.
    ctx.reset();

    unregisterAndFinish(e);
    ERR_clear_error();
    EXPECT_EQ(tv_eng_unload_engine(), 0);
    EXPECT_TRUE(lastErrorIs(tveng::references_remained));
    EXPECT_EQ(tv_eng_get0_engine(), e);  // still usable by the key's holder

    // Freeing the last key releases the engine, and the global pointer clears with it.
    key.reset();
    EXPECT_EQ(tv_eng_get0_engine(), nullptr);
}

TEST(DynamicEntry, VersionCheckBoundaries) {
    // Inputs at or above 0x30000 return 0x30000 (0x30001 gives 0x30000); anything below, including
    // 0, returns 0.
    EXPECT_EQ(v_check(0x30000), 0x30000UL);
    EXPECT_EQ(v_check(0x30001), 0x30000UL);
    EXPECT_EQ(v_check(0x2FFFF), 0UL);
    EXPECT_EQ(v_check(0), 0UL);
}

TEST(DynamicEntry, BindEngineChecksTheId) {
    // Every field except static_state stays zero.
    dynamic_fns fns{};
    fns.static_state = ENGINE_get_static_state();
    struct Case {
        const char* id;
        int result;
    };
    // Ids that do not match are refused, a null id is accepted, and of the two paths only the
    // second is accepted.
    const Case cases[] = {{"other", 0},    {"tvengine.so.bak", 0},          {"/opt/x/tvengine", 0},
                          {"tvengine", 1}, {"/opt/engines/tvengine.so", 1}, {nullptr, 1}};
    for (const Case& c : cases) {
        ENGINE* e = ENGINE_new();
        ERR_clear_error();
        EXPECT_EQ(bind_engine(e, c.id, &fns), c.result) << (c.id ? c.id : "NULL");
        if (c.result == 0) {
            EXPECT_TRUE(lastErrorIs(tveng::wrong_engine_id));
        } else {
            // A successful bind makes e the engine that tv_eng_get0_engine returns.
            EXPECT_EQ(tv_eng_get0_engine(), e);
        }
        ENGINE_free(e);
        // Freeing e clears the bound engine, so each row starts with none.
        EXPECT_EQ(tv_eng_get0_engine(), nullptr);
    }
}

}  // namespace
