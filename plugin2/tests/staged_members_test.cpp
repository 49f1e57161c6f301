// The staged members over a real process context (the software token as the module): their
// page objects converted at once (already converted containers) or posted to the browser thread
// (page objects read later), while the work runs on a worker thread. Run under ThreadSanitizer.
#include "BrowserHost.h"
#include "CryptoSingletons.h"
#include "PluginFactory.h"
#include "Quorvex.h"
#include "ScriptAccess.h"
#include "ScriptObject.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <string>

namespace {

using FB::ScriptCall;
using State = FB::ScriptCall::State;

constexpr const char* kUserPin = "12345678";

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class StagedMembersTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = getenv("TV_TEST_TMP");
        std::string pattern = std::string(base ? base : "/tmp") + "/staged-XXXXXX";
        run("mkdir -p '" + std::string(base ? base : "/tmp") + "'");
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_dir = pattern;
        setenv("TV_SOFTTOKEN_DIR", (m_dir + "/tokens").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        ASSERT_EQ(run(std::string(TV_SOFTTOKEN_UTIL) + " create --slot 0 --label Staged " +
                      "--so-pin 87654321 --pin " + kUserPin),
                  0);
        plugin = std::static_pointer_cast<Quorvex>(factory.createPlugin(""));
        plugin->SetHost(host);
        plugin->setFSPath(m_dir + "/npTavinelPlugin.so");
        ASSERT_NE(processCrypto(), nullptr);
        api = plugin->getRootJSAPI();
    }

    void TearDown() override {
        plugin->shutdown();
        api.reset();
        plugin.reset();
        factory.globalPluginDeinitialize();
        run("rm -rf '" + m_dir + "'");
    }

    // Runs the browser thread until the call settles.
    void settle(const std::shared_ptr<ScriptCall>& call) {
        for (int i = 0; i < 500 && call->state() == State::pending; ++i) {
            host->pumpEvents(std::chrono::milliseconds(10));
        }
    }

    std::string m_dir;
    PluginFactory factory;
    FB::BrowserHostPtr host = std::make_shared<FB::BrowserHost>();
    std::shared_ptr<Quorvex> plugin;
    FB::JSAPIPtr api;
};

TEST_F(StagedMembersTest, EnumerateDevicesWithImmediateAndPostedOptions) {
    // An already converted options map: settled when the call returns.
    const auto immediate =
        ScriptCall::invoke(api, "enumerateDevices", {FB::VariantMap{{"mode", 2}}});
    ASSERT_EQ(immediate->state(), State::resolved) << immediate->message();
    const auto changes = immediate->value().cast<FB::VariantMap>();
    EXPECT_EQ(changes.at("connected").cast<FB::VariantList>().size(), 1u);

    // A page object: read on the browser thread's next turn, then the work runs.
    const auto options = FB::ScriptObject::makeObject(host, {{"mode", 1}});
    const auto posted = ScriptCall::invoke(api, "enumerateDevices", {options});
    EXPECT_EQ(posted->state(), State::pending);
    settle(posted);
    ASSERT_EQ(posted->state(), State::resolved) << posted->message();
    EXPECT_EQ(posted->value().cast<FB::VariantList>().size(), 1u);

    const auto bad = FB::ScriptObject::makeObject(host, {{"mode", 9}});
    const auto refused = ScriptCall::invoke(api, "enumerateDevices", {bad});
    settle(refused);
    EXPECT_EQ(refused->message(), "2");
}

TEST_F(StagedMembersTest, GenerateKeyPairWaitsForTheUsagePeriod) {
    ASSERT_EQ(ScriptCall::invoke(api, "enumerateDevices", {})->state(), State::resolved);
    const auto login = ScriptCall::invoke(api, "login", {0, kUserPin});
    ASSERT_EQ(login->state(), State::resolved) << login->message();

    const FB::VariantMap plain{{"publicKeyAlgorithm", 2},
                               {"keySpec", 0},
                               {"id", "01"},
                               {"privateKeyUsagePeriod", FB::FBNull()}};
    const auto immediate =
        ScriptCall::invoke(api, "generateKeyPair", {0, FB::variant(), "m", plain});
    ASSERT_EQ(immediate->state(), State::resolved) << immediate->message();
    EXPECT_EQ(immediate->value().convert_cast<std::string>(), "01");

    const auto period = FB::ScriptObject::makeObject(host, {{"notAfter", 2000000000}});
    const FB::VariantMap nested{
        {"publicKeyAlgorithm", 2}, {"keySpec", 0}, {"id", "02"}, {"privateKeyUsagePeriod", period}};
    const auto posted = ScriptCall::invoke(api, "generateKeyPair", {0, FB::variant(), "m", nested});
    EXPECT_EQ(posted->state(), State::pending);
    settle(posted);
    // The token may refuse a usage period; either way the call settles once the period is read.
    EXPECT_NE(posted->state(), State::pending);

    // Several calls in flight with the browser thread busy reading page objects.
    std::vector<std::shared_ptr<ScriptCall>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(ScriptCall::invoke(api, "enumerateDevices",
                                           {FB::ScriptObject::makeObject(host, {{"mode", 1}})}));
        calls.push_back(ScriptCall::invoke(api, "getDeviceLabel", {0}));
    }
    for (const auto& call : calls) {
        settle(call);
        EXPECT_EQ(call->state(), State::resolved) << call->message();
    }
}

}  // namespace
