// Digests computed on the software token through the engine's session and hashing mode equal the
// software ones; copies of an open token digest are refused and an abandoned one is closed.
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine.h"
#include "gost_err.h"
#include "gost_test_helpers.h"
#include "libp11.h"

using gosttest::Bytes;

namespace {

Bytes digest(int nid, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    const bool ok = EVP_DigestInit_ex(ctx, EVP_get_digestbynid(nid), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return out;
}

class TokenDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = gosttest::tempDir("tvgost-token");
        setenv("TV_SOFTTOKEN_DIR", m_dir.c_str(), 1);
        ASSERT_EQ(std::system((std::string(TV_SOFTTOKEN_UTIL) + " create --slot 0 --so-pin 87654321 --pin 12345678 >/dev/null").c_str()), 0);
        static bool loaded = ENGINE_load_tvgost() == 1;
        ASSERT_TRUE(loaded);
        m_engine = ENGINE_by_id("tvgost");
        ASSERT_EQ(ENGINE_init(m_engine), 1);
        ASSERT_EQ(ENGINE_set_default(m_engine, ENGINE_METHOD_ALL), 1);
        m_ctx = PKCS11_CTX_new();
        ASSERT_EQ(PKCS11_CTX_load(m_ctx, TV_SOFTTOKEN_MODULE), 0);
        ASSERT_EQ(PKCS11_enum_slots(m_ctx, &m_slots, &m_count), 0);
        ASSERT_EQ(PKCS11_open_session(&m_slots[0]), 0);
    }

    void TearDown() override {
        ENGINE_ctrl_cmd(m_engine, "SET_HASH_TYPE", 0, nullptr, nullptr, 0);
        ENGINE_ctrl_cmd(m_engine, "SET_SESSION", 0, nullptr, nullptr, 0);
        PKCS11_release_all_slots(m_ctx, m_slots, m_count);
        PKCS11_CTX_unload(m_ctx);
        PKCS11_CTX_free(m_ctx);
        ENGINE_finish(m_engine);
        ENGINE_free(m_engine);
        std::system(("rm -rf " + m_dir).c_str());
    }

    void tokenMode() {
        ASSERT_EQ(ENGINE_ctrl_cmd(m_engine, "SET_SESSION", 0, PKCS11_get_session_ref(&m_slots[0]), nullptr, 0), 1);
        ASSERT_EQ(ENGINE_ctrl_cmd(m_engine, "SET_HASH_TYPE", 1, nullptr, nullptr, 0), 1);
    }

    std::string m_dir;
    ENGINE* m_engine = nullptr;
    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
};

}  // namespace

TEST_F(TokenDigestTest, TokenDigestsEqualSoftwareDigests) {
    const std::string data(100000, 'q');
    const int nids[] = {NID_id_GostR3411_94, NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512};
    std::vector<Bytes> software;
    for (const int nid : nids) {
        software.push_back(digest(nid, data));
        ASSERT_FALSE(software.back().empty());
    }
    tokenMode();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(digest(nids[i], data), software[i]) << nids[i];
    }
}

TEST_F(TokenDigestTest, TokenModeWithoutSessionFails) {
    ASSERT_EQ(ENGINE_ctrl_cmd(m_engine, "SET_HASH_TYPE", 1, nullptr, nullptr, 0), 1);
    ERR_clear_error();
    EXPECT_TRUE(digest(NID_id_GostR3411_2012_256, "x").empty());
    bool found = false;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        found = found || (ERR_GET_LIB(code) == ERR_TVGE_lib() && ERR_GET_REASON(code) == TVGE_R_NO_SESSION);
    }
    EXPECT_TRUE(found);
}

TEST_F(TokenDigestTest, OpenTokenDigestIsNotSharedAndAbandonedOneIsClosed) {
    tokenMode();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, "abc", 3), 1);
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_MD_CTX_copy_ex(copy, ctx), 0);
    EVP_MD_CTX_free(copy);
    EVP_MD_CTX_free(ctx);  // never finalised
    ERR_clear_error();
    // The token's digest operation was closed, so the next one starts.
    EXPECT_FALSE(digest(NID_id_GostR3411_2012_256, "abc").empty());
}
