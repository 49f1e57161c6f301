// npTavinelPlugin's scriptable object over the core tests' software token (GOST 2001/2012 and RSA
// key pairs with certificates, a GOST key with a software copy, the RFC 7836 key of party A),
// logged in as a page would: the envelope, digest, derive and raw-signature tests call it and hand
// its results to outside programs.
#pragma once

#include "BrowserHost.h"
#include "CryptoSingletons.h"
#include "PluginFactory.h"
#include "Quorvex.h"
#include "ScriptAccess.h"
#include "ScriptObject.h"
#include "core_token_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pagetest {

using FB::ScriptCall;
using State = FB::ScriptCall::State;

// One token and one plug-in instance for all tests of a suite.
class PageTokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_token = coretest::makeCoreToken("page-token");
        ASSERT_TRUE(s_token);
        // The page reaches the token through the plug-in's own context, not the fixture's.
        s_token->core.reset();
        s_token->crypto.reset();
        setenv("XDG_CONFIG_HOME", (s_token->dir + "/config").c_str(), 1);
        s_factory = std::make_unique<PluginFactory>();
        s_plugin = std::static_pointer_cast<Quorvex>(s_factory->createPlugin(""));
        s_plugin->SetHost(s_host);
        s_plugin->setFSPath(s_token->dir + "/npTavinelPlugin.so");
        ASSERT_NE(processCrypto(), nullptr);
        s_api = s_plugin->getRootJSAPI();
        ASSERT_EQ(invoke("enumerateDevices", {})->state(), State::resolved);
        const auto login = invoke("login", {0, coretest::kUserPin});
        ASSERT_EQ(login->state(), State::resolved) << login->message();
    }

    static void TearDownTestSuite() {
        if (s_plugin) {
            s_plugin->shutdown();
        }
        s_api.reset();
        s_plugin.reset();
        if (s_factory) {
            s_factory->globalPluginDeinitialize();
        }
        s_factory.reset();
        coretest::dropCoreToken(s_token);
    }

    void SetUp() override { ASSERT_TRUE(s_api); }

    static std::string path(const std::string& name) { return s_token->dir + "/" + name; }

    // The call as it stands when the page method returns.
    static std::shared_ptr<ScriptCall> invoke(const std::string& method,
                                              const FB::VariantList& args) {
        return ScriptCall::invoke(s_api, method, args);
    }

    // The call once the browser thread has read every page object it waits for.
    static std::shared_ptr<ScriptCall> settled(const std::string& method,
                                               const FB::VariantList& args) {
        const auto call = invoke(method, args);
        for (int i = 0; i < 500 && call->state() == State::pending; ++i) {
            s_host->pumpEvents(std::chrono::milliseconds(10));
        }
        return call;
    }

    // The text a call resolves with; a test failure and an empty text otherwise.
    static std::string text(const std::string& method, const FB::VariantList& args) {
        const auto call = settled(method, args);
        EXPECT_EQ(call->state(), State::resolved) << method << ": " << call->message();
        return call->state() == State::resolved ? call->value().convert_cast<std::string>()
                                                : std::string();
    }

    // How a call ended: "resolved", "rejected <code>" or "thrown <message>".
    static std::string outcome(const std::string& method, const FB::VariantList& args) {
        const auto call = settled(method, args);
        switch (call->state()) {
            case State::resolved:
                return "resolved";
            case State::rejected:
                return "rejected " + call->message();
            case State::thrown:
                return "thrown " + call->message();
            default:
                return "pending";
        }
    }

    static FB::BrowserHostPtr host() { return s_host; }
    static coretest::CoreToken& token() { return *s_token; }

private:
    static inline std::unique_ptr<coretest::CoreToken> s_token;
    static inline std::unique_ptr<PluginFactory> s_factory;
    static inline FB::BrowserHostPtr s_host = std::make_shared<FB::BrowserHost>();
    static inline std::shared_ptr<Quorvex> s_plugin;
    static inline FB::JSAPIPtr s_api;
};

}  // namespace pagetest
