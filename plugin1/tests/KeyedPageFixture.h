// What the plug-in 1 signing, encryption and token-crypto tests share: one software token per
// suite holding GOST and RSA key pairs with their certificates (the core tests' token), a fresh
// page object over it for each test, logged in through the page, and file helpers for the
// outside tools that judge the results.
#pragma once

#include "PageFixture.h"

#include "plugin1/QuorvexApi.h"

#include "support/core_token_fixture.h"

#include <memory>
#include <string>

namespace keyedtest {

using Page1 = Page<plugin1::QuorvexImpl>;

constexpr unsigned long kDevice = coretest::kSlot;

inline std::string base64(const std::string& bytes) {
    return Base64::encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

class KeyedPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_token = coretest::makeCoreToken("plugin1-keyed");
        // Only the pages' own cores log in from here on.
        s_token->core.reset();
    }

    static void TearDownTestSuite() { coretest::dropCoreToken(s_token); }

    void SetUp() override {
        ASSERT_TRUE(s_token);
        m_page = std::make_unique<Page1>(s_token->crypto.get());
        ASSERT_EQ(call("login", {kDevice, coretest::kUserPin}), "undefined");
    }

    void TearDown() override { m_page.reset(); }

    std::string call(const std::string& method, FB::VariantList args, bool callbacks = false) {
        return callOutcome(*m_page, method, std::move(args), callbacks);
    }

    std::string both(const std::string& method, const FB::VariantList& args) {
        return bothModes(*m_page, method, args);
    }

    static std::string unquote(const std::string& quoted) {
        return quoted.size() >= 2 && quoted.front() == '"' ? quoted.substr(1, quoted.size() - 2)
                                                           : quoted;
    }

    static std::string path(const std::string& name) { return s_token->dir + "/" + name; }

    // The bytes of a base64 text in a file of the token's folder; the file's path.
    static std::string writeDer(const std::string& base64, const std::string& name) {
        coretest::writeBytes(path(name), Base64::decode<std::vector<unsigned char>>(base64));
        return path(name);
    }

    static std::string writeText(const std::string& text, const std::string& name) {
        coretest::writeText(path(name), text);
        return path(name);
    }

    static std::string handle(const std::string& keyId) { return s_token->handle(keyId); }
    static std::string pem(const std::string& keyId) { return s_token->pem(keyId); }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    static inline std::unique_ptr<coretest::CoreToken> s_token;
    std::unique_ptr<Page1> m_page;
};

}  // namespace keyedtest
