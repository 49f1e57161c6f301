// "useHardwareHash": with it the digests of signing, authentication and verification run on the
// token (counted by a module in front of the software token), without it none do, and the
// signatures still verify with certtool.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/err.h>

#include <string>
#include <vector>

#include "support/core_token_fixture.h"

using Bytes = std::vector<unsigned char>;
using Options = QuorvexCore::Options;

namespace {

// Shared by all tests of the suite: created once in SetUpTestSuite and dropped in
// TearDownTestSuite.
std::unique_ptr<coretest::CoreToken> g_token;
// Points into the counter module. Given a PKCS#11 function name, it returns how many calls to that
// function have passed through.
unsigned long (*g_calls)(const char*) = nullptr;

class CoreHardwareHashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The counter module forwards to the module named here, so this must be set before the
        // token is made through it.
        setenv("TV_P11_COUNTER_TARGET", TV_SOFTTOKEN_MODULE, 1);
        g_token = coretest::makeCoreToken("core-hwhash", TV_P11_COUNTER_MODULE);
        // RTLD_NOLOAD only finds the copy makeCoreToken already loaded and never loads a second
        // one with separate counts. dlclose then drops just this extra reference, and the token
        // keeps the module and g_calls valid.
        void* counter = dlopen(TV_P11_COUNTER_MODULE, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(counter, nullptr);
        g_calls = reinterpret_cast<unsigned long (*)(const char*)>(
            dlsym(counter, "tv_p11_counter_calls"));
        dlclose(counter);
        ASSERT_NE(g_calls, nullptr);
    }
    static void TearDownTestSuite() { coretest::dropCoreToken(g_token); }
    void SetUp() override { ASSERT_TRUE(g_token); }
    // Each test must leave the OpenSSL error queue empty, so a failure swallowed inside the core
    // still shows.
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the queue"; }

    static QuorvexCore& core() { return *g_token->core; }

    // Digest calls that reached the token so far.
    static unsigned long digestCalls() {
        // Summing all four digest entry points counts both one-shot and multi-part hashing on the
        // token.
        return g_calls("C_DigestInit") + g_calls("C_DigestUpdate") + g_calls("C_Digest") +
               g_calls("C_DigestFinal");
    }

    static int certtool(const std::string& signature, const std::string& id) {
        const std::string dir = g_token->dir;
        // The base64 signature is written as DER, and the key's own certificate serves as the CA.
        // The status is checked here and also returned.
        coretest::writeBytes(dir + "/hw.p7", Base64::decode<Bytes>(signature));
        coretest::writeText(dir + "/hw-ca.pem", g_token->pem(id));
        const coretest::RunResult result = coretest::runCommand(
            "certtool --p7-verify --verify-allow-broken --inder --load-ca-certificate '" + dir +
            "/hw-ca.pem' --infile '" + dir + "/hw.p7'");
        EXPECT_EQ(result.status, 0) << result.output;
        return result.status;
    }
};

}  // namespace

TEST_F(CoreHardwareHashTest, SigningHashesOnTheTokenOnlyWhenAsked) {
    for (const char* id : {coretest::kGost2001Id, coretest::kGost256Id, coretest::kGost512Id}) {
        for (const bool withTime : {false, true}) {
            Options options = {{"useHardwareHash", true}, {"addSignTime", withTime}};
            // Counts accumulate over the suite, so each check compares with a value taken just
            // before the call. The hardware run must reach both digest and sign calls; the
            // software run adds no digest calls.
            unsigned long before = digestCalls();
            const unsigned long signsBefore = g_calls("C_SignInit");
            const std::string hashed =
                core().sign(coretest::kSlot, g_token->handle(id), {}, "hash me on the token", "",
                            boost::none, DATA_FORMAT_PLAIN, boost::none, options, boost::none);
            EXPECT_GT(digestCalls(), before) << id;
            EXPECT_GT(g_calls("C_SignInit"), signsBefore) << id;
            EXPECT_EQ(certtool(hashed, id), 0) << id;

            options["useHardwareHash"] = false;
            before = digestCalls();
            const std::string soft =
                core().sign(coretest::kSlot, g_token->handle(id), {}, "hash me in software", "",
                            boost::none, DATA_FORMAT_PLAIN, boost::none, options, boost::none);
            EXPECT_EQ(digestCalls(), before) << id;
            EXPECT_EQ(certtool(soft, id), 0) << id;
        }
    }
}

TEST_F(CoreHardwareHashTest, AuthenticationAndVerificationHashOnTheToken) {
    unsigned long before = digestCalls();
    const std::string signature = core().authenticate(
        coretest::kSlot, g_token->handle(coretest::kGost256Id), "authenticate me ");
    EXPECT_GT(digestCalls(), before);
    EXPECT_EQ(certtool(signature, coretest::kGost256Id), 0);

    const std::vector<std::string> anchor = {g_token->pem(coretest::kGost256Id)};
    before = digestCalls();
    // Verification with useHardwareHash adds digest calls on the token; with no options it adds
    // none.
    EXPECT_TRUE(
        core().verify(coretest::kSlot, signature, "", {}, anchor, {}, {{"useHardwareHash", true}}));
    EXPECT_GT(digestCalls(), before);
    before = digestCalls();
    EXPECT_TRUE(core().verify(coretest::kSlot, signature, "", {}, anchor, {}, {}));
    EXPECT_EQ(digestCalls(), before);
}
