// What the plug-in 1 tests on the software token share: a fresh token in slot 0, the process
// crypto context over it, a page object over the real implementation, calls answered the same
// way in both modes, and pkcs11-tool reading the token behind the plug-in's back.
#pragma once

#include "PageFixture.h"

#include "plugin1/QuorvexApi.h"

#include "Crypto.h"
#include "Libp11Implementation.h"
#include "PinCache.h"
#include "Util.h"
#include "support/softtoken_fixture.h"

#include <boost/algorithm/string.hpp>

#include <fstream>
#include <iterator>
#include <memory>

namespace tokentest {

using Page1 = Page<plugin1::QuorvexImpl>;

constexpr unsigned long kDevice = 0;
constexpr unsigned long kNoDevice = 7;
constexpr const char* kWrongPin = "00000000";

inline std::string base64(const std::string& bytes) {
    return Base64::encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TokenPageTest : public p11test::SoftTokenTest {
protected:
    void SetUp() override {
        p11test::SoftTokenTest::SetUp();
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        m_pinCache = std::make_unique<PinCache>(m_dir + "/cache", "tvplugin-pcache-test");
        m_crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), m_pinCache.get(),
                                            m_dir + "/no-plugin-here");
        m_page = std::make_unique<Page1>(m_crypto.get());
        // As a page does: devices are known once enumerated.
        ASSERT_EQ(call("enumerateDevices", {}), "[0]");
    }

    void TearDown() override {
        m_page.reset();
        m_crypto.reset();
        unsetenv("TVPLUGIN_PKCS11_MODULE");
        p11test::SoftTokenTest::TearDown();
    }

    // How a call ends, the same text in both modes: the result as described, or "code N".
    std::string call(const std::string& method, FB::VariantList args, bool callbacks = false) {
        return callOutcome(*m_page, method, std::move(args), callbacks);
    }

    // The same call in both modes, which must agree.
    std::string both(const std::string& method, const FB::VariantList& args) {
        return bothModes(*m_page, method, args);
    }

    void login() { ASSERT_EQ(call("login", {kDevice, p11test::kUserPin}), "undefined"); }

    // pkcs11-tool's listing of the token's objects, logged in with the PIN.
    std::string objects(const std::string& pin = p11test::kUserPin) {
        return tool("--login --pin " + pin + " -O");
    }

    std::unique_ptr<PinCache> m_pinCache;
    std::unique_ptr<Crypto> m_crypto;
    std::unique_ptr<Page1> m_page;
};

}  // namespace tokentest
