// The engine's random method over a token session set by a host, on the software token.
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>

#include "engine_test_support.h"
#include "token_module.h"
#include "util/errors.h"

namespace {

using namespace tvtest;

class TokenRandom : public ::testing::Test {
protected:
    void start(const std::string& faults) {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        ASSERT_EQ(m_token.create("softtoken"), "");
        if (!faults.empty()) {
            setenv("TV_SOFTTOKEN_FAULTS", faults.c_str(), 1);
        }
        ASSERT_EQ(m_token.load(), "");
        unsetenv("TV_SOFTTOKEN_FAULTS");
        startEngine(&m_engine, false);
        ASSERT_EQ(tv_eng_rand_enable(m_engine, 1), 1);
        ASSERT_EQ(ENGINE_set_default_RAND(m_engine), 1);
        ERR_clear_error();
    }

    void TearDown() override {
        if (m_engine != nullptr) {
            ENGINE_unregister_RAND(m_engine);
            RAND_set_rand_method(nullptr);  // drops OpenSSL's cached reference to the engine
            EXPECT_EQ(tv_eng_rand_enable(m_engine, 0), 1);
            stopEngine(m_engine, false);
        }
        m_token.close();
    }

    // A session of its own, closed by the engine when its last reference goes.
    tv_eng_p11_session* ownedSession() {
        return tv_eng_p11_session_wrap(&m_token.list, m_token.openSession(), 1, nullptr);
    }

    TokenModule m_token;
    ENGINE* m_engine = nullptr;
};

TEST_F(TokenRandom, SourcesServeAndReplaceEachOther) {
    ASSERT_NO_FATAL_FAILURE(start(""));
    unsigned char bytes[64] = {};
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 0);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::session_not_set));

    tv_eng_p11_session* first = ownedSession();
    ASSERT_EQ(tv_eng_rand_set0_p11_session(first), 1);  // the reference is the engine's now
    ASSERT_EQ(RAND_bytes(bytes, sizeof bytes), 1) << errorQueueText();
    unsigned char again[64] = {};
    ASSERT_EQ(RAND_bytes(again, sizeof again), 1);
    EXPECT_NE(Bytes(bytes, bytes + 64), Bytes(again, again + 64));
    EXPECT_EQ(g_hooks.closes, 0);

    tv_eng_p11_session* second = ownedSession();
    ASSERT_EQ(tv_eng_rand_set0_p11_session(second), 1);
    EXPECT_EQ(g_hooks.closes, 1);  // the first source's session
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
    EXPECT_EQ(tv_eng_rand_set0_p11_session(nullptr), 0);
}

// The software token's fault hook makes C_GenerateRandom fail: the token's reason is reported.
TEST_F(TokenRandom, TokenFailureCarriesTheMappedReason) {
    ASSERT_NO_FATAL_FAILURE(start("C_GenerateRandom:1:0x121"));
    ASSERT_EQ(tv_eng_rand_set0_p11_session(ownedSession()), 1);
    unsigned char bytes[16];
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 0);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::reasonOfCkRv(CKR_RANDOM_NO_RNG)));
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
}

}  // namespace
