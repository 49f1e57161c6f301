// Token hashing on the software token: an engine GOST digest context switched to the token with
// tv_eng_md_add1_p11_session gives rhash's digest of what came after the switch; tokens that
// disagree, token failures and contexts that are not the engine's hash digests are refused.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <string>

#include "engine_test_support.h"
#include "token_module.h"
#include "tv/hex.h"
#include "util/errors.h"

namespace {

using namespace tvtest;

struct DigestCase {
    int nid;
    const char* rhashOption;
};

const DigestCase kDigests[] = {
    {NID_id_GostR3411_94, "--gost94-cryptopro"},
    {NID_id_GostR3411_2012_256, "--gost12-256"},
    {NID_id_GostR3411_2012_512, "--gost12-512"},
};

class TokenDigests : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start("")); }

    // The token made and loaded (with the software token's fault setting), the engine default.
    void start(const std::string& faults) {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        ASSERT_EQ(m_token.create("softtoken"), "");
        if (!faults.empty()) {
            setenv("TV_SOFTTOKEN_FAULTS", faults.c_str(), 1);
        }
        ASSERT_EQ(m_token.load(), "");
        unsetenv("TV_SOFTTOKEN_FAULTS");
        startEngine(&m_engine, true);
        m_first = m_token.wrapSession();
        m_second = tv_eng_p11_session_wrap(&m_token.list, m_token.openSession(), 1, nullptr);
        ASSERT_NE(m_first, nullptr);
        ASSERT_NE(m_second, nullptr);
        ERR_clear_error();
    }

    void TearDown() override {
        tv_eng_p11_session_free(m_first);
        tv_eng_p11_session_free(m_second);
        if (m_engine != nullptr) {
            stopEngine(m_engine, true);
        }
        m_token.close();
    }

    // rhash's digest of the bytes, in hexadecimal.
    std::string rhash(const char* option, const Bytes& data) {
        const std::string file = m_token.dir + "/data";
        writeFile(file, data);
        std::string command = std::string("rhash --simple ") + option + " " + file;
        FILE* pipe = popen(command.c_str(), "r");
        char line[512] = {};
        const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
        if (pipe != nullptr) {
            pclose(pipe);
        }
        const std::string text = read ? line : "";
        EXPECT_FALSE(text.empty()) << command;
        return text.substr(0, text.find(' '));
    }

    static openssl::EvpMdCtxPtr initialised(int nid) {
        openssl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(nid), nullptr), 1);
        return ctx;
    }

    static Bytes final(EVP_MD_CTX* ctx) {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1) {
            return {};
        }
        out.resize(length);
        return out;
    }

    TokenModule m_token;
    ENGINE* m_engine = nullptr;
    tv_eng_p11_session* m_first = nullptr;
    tv_eng_p11_session* m_second = nullptr;
};

// Input before the first attach is dropped; after it every token hashes the rest.
TEST_F(TokenDigests, TwoSessionsGiveOneDigestEqualToRhash) {
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(c.rhashOption);
        g_hooks.digests = 0;
        const Bytes before = randomBytes(100);
        const Bytes after = randomBytes(5000);
        openssl::EvpMdCtxPtr ctx = initialised(c.nid);
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), before.data(), before.size()), 1);
        ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_first), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), after.data(), 3000), 1);
        ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_second), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), after.data() + 3000, 2000), 1);
        EXPECT_EQ(g_hooks.digests, 0);  // nothing reaches a token before final
        const Bytes digest = final(ctx.get());
        ASSERT_FALSE(digest.empty()) << errorQueueText();
        EXPECT_EQ(tv::hex::encode(digest), rhash(c.rhashOption, after));
        EXPECT_EQ(g_hooks.digests, 2);
    }
}

TEST_F(TokenDigests, TokensThatDisagreeGiveWrongDataFromToken) {
    g_hooks.corruptDigestCall = 2;
    openssl::EvpMdCtxPtr ctx = initialised(NID_id_GostR3411_2012_256);
    ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_first), 1);
    ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_second), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
    EXPECT_TRUE(final(ctx.get()).empty());
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::wrong_data_from_token));
}

// A token digest reported with another length than its hash's, past the buffer or short, is
// refused with wrong data from the token.
TEST_F(TokenDigests, DigestOfAnotherLengthIsRefused) {
    const struct {
        int nid;
        CK_ULONG reported;
    } cases[] = {
        {NID_id_GostR3411_2012_256, 3},
        {NID_id_GostR3411_2012_256, 64},
        {NID_id_GostR3411_2012_512, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nid) + " reported as " + std::to_string(c.reported));
        for (const bool lie : {false, true}) {
            g_hooks.lieIn = lie ? LieIn::Digest : LieIn::Nothing;
            const CK_ULONG reported = c.reported;
            g_hooks.lieLength = [reported](CK_ULONG) { return reported; };
            openssl::EvpMdCtxPtr ctx = initialised(c.nid);
            ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_first), 1);
            ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
            EXPECT_EQ(final(ctx.get()).empty(), lie);
        }
        g_hooks.lieIn = LieIn::Nothing;
        ERR_clear_error();
    }
}

// Attaching one session twice asks that token twice and compares its two answers.
TEST_F(TokenDigests, OneSessionAttachedTwiceHashesTwice) {
    g_hooks.corruptDigestCall = 2;
    openssl::EvpMdCtxPtr ctx = initialised(NID_id_GostR3411_2012_512);
    ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_first), 1);
    ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_first), 1);
    EXPECT_TRUE(final(ctx.get()).empty());
    EXPECT_EQ(g_hooks.digests, 2);
}

// A copy asks the same tokens and shares the input only until one side appends.
TEST_F(TokenDigests, CopiesAskTheSameTokensWithTheirOwnInput) {
    openssl::EvpMdCtxPtr ctx = initialised(NID_id_GostR3411_2012_256);
    ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_first), 1);
    ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_second), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
    openssl::EvpMdCtxPtr copy(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
    ASSERT_EQ(EVP_DigestUpdate(copy.get(), "def", 3), 1);
    g_hooks.digests = 0;
    EXPECT_EQ(tv::hex::encode(final(copy.get())),
              rhash("--gost12-256", Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(tv::hex::encode(final(ctx.get())), rhash("--gost12-256", Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(g_hooks.digests, 4);
}

// A new init returns the context to software hashing.
TEST_F(TokenDigests, ReinitialisingHashesInSoftwareAgain) {
    openssl::EvpMdCtxPtr ctx = initialised(NID_id_GostR3411_2012_256);
    ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_first), 1);
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), nullptr, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
    EXPECT_EQ(tv::hex::encode(final(ctx.get())), rhash("--gost12-256", Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(g_hooks.digests, 0);
}

TEST_F(TokenDigests, ContextsOfOtherDigestsAreRefused) {
    openssl::EvpMdCtxPtr sha(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr), 1);
    openssl::EvpMdCtxPtr mac(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(mac.get(), EVP_get_digestbynid(NID_gost_mac_12), nullptr), 1);
    openssl::EvpMdCtxPtr fresh(EVP_MD_CTX_new());
    for (EVP_MD_CTX* ctx : {sha.get(), mac.get(), fresh.get()}) {
        ERR_clear_error();
        EXPECT_EQ(tv_eng_md_add1_p11_session(ctx, m_first), 0);
        EXPECT_TRUE(lastErrorIs(tveng::wrong_context));
    }
    EXPECT_EQ(tv_eng_md_add1_p11_session(nullptr, m_first), 0);
}

// The software token's fault hook makes its C_Digest fail: the token's reason is reported.
class FaultyTokenDigests : public TokenDigests {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start("C_Digest:1:0x30")); }
};

TEST_F(FaultyTokenDigests, TokenFailureCarriesTheMappedReason) {
    openssl::EvpMdCtxPtr ctx = initialised(NID_id_GostR3411_2012_256);
    ASSERT_EQ(tv_eng_md_add1_p11_session(ctx.get(), m_first), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
    EXPECT_TRUE(final(ctx.get()).empty());
    EXPECT_TRUE(lastErrorIs(tveng::reasonOfCkRv(CKR_DEVICE_ERROR)));
}

}  // namespace
