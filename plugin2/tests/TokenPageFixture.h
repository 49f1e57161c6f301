// What the signing and request tests of npTavinelPlugin share: one software token per suite
// with GOST 2001 and 2012-256 key pairs and an RSA key pair, each with its certificate; the
// plug-in started over it as a browser starts it; the page's object logged in; and calls that
// report how they ended, with the browser thread turned until they settle.
#pragma once

#include "BrowserHost.h"
#include "CryptoSingletons.h"
#include "PluginFactory.h"
#include "Quorvex.h"
#include "ScriptAccess.h"
#include "ScriptObject.h"
#include "Util.h"
#include "support/test_rsa_keys.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pagetest {

using FB::ScriptCall;
using State = FB::ScriptCall::State;

constexpr unsigned long kDevice = 0;
constexpr const char* kUserPin = "12345678";
// Key ids on the token; each key's certificate carries the same id.
constexpr const char* kGost2001 = "01";
constexpr const char* kGost256 = "02";
constexpr const char* kRsa = "04";

inline std::string base64(const std::string& bytes) {
    return Base64::encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

class TokenPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        buildToken();
        startPlugin();
    }

    // The token alone; suites that need more keys add them before the plug-in starts.
    static void buildToken() {
        s_dir = coretest::makeTestFolder("plugin2-page");
        ASSERT_FALSE(s_dir.empty());
        setenv("TV_SOFTTOKEN_DIR", (s_dir + "/tokens").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (s_dir + "/config").c_str(), 1);
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        const std::string pin = std::string(" --pin ") + kUserPin;
        util("create --slot 0 --label Page --so-pin 87654321" + pin);
        for (const auto& [id, type] :
             std::map<std::string, std::string>{{kGost2001, "2001"}, {kGost256, "2012-256"}}) {
            util("gen-gost --slot 0" + pin + " --type " + type + " --id " + id +
                 " --exchange --cert 'page key " + id + "' --cert-out '" + path(id + ".pem") + "'");
        }
        // RSA: a self-signed certificate that is its own trust anchor.
        ASSERT_TRUE(coretest::writeTestRsaKey(path("04.key")));
        const coretest::RunResult rsa =
            coretest::runCommand("openssl req -x509 -subj '/CN=page RSA' -days 30 -key '" +
                                 path("04.key") + "' -out '" + path("04.pem") + "'");
        ASSERT_EQ(rsa.status, 0) << rsa.output;
        util("import-key --slot 0" + pin + " --file '" + path("04.key") + "' --id 04");
        util("import-cert --slot 0" + pin + " --file '" + path("04.pem") + "' --id 04");
    }

    // The plug-in started over the token as a browser starts it, and the page logged in.
    static void startPlugin() {
        s_host = std::make_shared<FB::BrowserHost>();
        s_factory = std::make_unique<PluginFactory>();
        s_plugin = std::static_pointer_cast<Quorvex>(s_factory->createPlugin(""));
        s_plugin->SetHost(s_host);
        s_plugin->setFSPath(s_dir + "/npTavinelPlugin.so");
        ASSERT_NE(processCrypto(), nullptr);
        s_api = s_plugin->getRootJSAPI();
        ASSERT_EQ(outcome(ScriptCall::invoke(s_api, "enumerateDevices", {})), "[0]");
        ASSERT_EQ(outcome(ScriptCall::invoke(s_api, "login", {kDevice, kUserPin})), "undefined");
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
        s_host.reset();
        coretest::run("rm -rf '" + s_dir + "'");
    }

    static void util(const std::string& args) {
        const coretest::RunResult made =
            coretest::runCommand(std::string(TV_SOFTTOKEN_UTIL) + " " + args);
        ASSERT_EQ(made.status, 0) << args << "\n" << made.output;
    }

    static std::string path(const std::string& name) { return s_dir + "/" + name; }

    // The certificate handle of a key's certificate: its SHA-1 fingerprint in lower case.
    static std::string handle(const std::string& id) {
        std::string text =
            coretest::run("openssl x509 -noout -fingerprint -sha1 -in '" + path(id + ".pem") + "'");
        text = text.substr(text.find('=') + 1);
        text.erase(text.find_last_not_of('\n') + 1);
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    }

    static std::string pem(const std::string& id) { return coretest::readText(path(id + ".pem")); }

    // How a settled call ended: its value ("undefined", a quoted text, true, false, or a list in
    // brackets), "rejected <text>" or "thrown <text>"; "pending" when it never settled.
    static std::string outcome(const std::shared_ptr<ScriptCall>& call) {
        for (int i = 0; i < 1000 && call->state() == State::pending; ++i) {
            s_host->pumpEvents(std::chrono::milliseconds(10));
        }
        switch (call->state()) {
            case State::thrown:
                return "thrown " + call->message();
            case State::rejected:
                return "rejected " + call->message();
            case State::pending:
                return "pending";
            case State::resolved:
                break;
        }
        const FB::variant value = call->value();
        if (value.empty()) {
            return "undefined";
        }
        if (value.is_of_type<std::string>()) {
            return "\"" + value.cast<std::string>() + "\"";
        }
        if (value.is_of_type<bool>()) {
            return value.cast<bool>() ? "true" : "false";
        }
        if (value.is_of_type<FB::VariantList>()) {
            std::string out;
            for (const FB::variant& item : value.cast<FB::VariantList>()) {
                out += (out.empty() ? "" : ",") + item.convert_cast<std::string>();
            }
            return "[" + out + "]";
        }
        return value.convert_cast<std::string>();
    }

    static std::shared_ptr<ScriptCall> invoke(const std::string& method,
                                              const FB::VariantList& args) {
        return ScriptCall::invoke(s_api, method, args);
    }
    static std::string call(const std::string& method, const FB::VariantList& args) {
        return outcome(invoke(method, args));
    }
    // The text a call resolved with; a test failure otherwise.
    static std::string text(const std::string& method, const FB::VariantList& args) {
        const auto made = invoke(method, args);
        const std::string ended = outcome(made);
        EXPECT_EQ(made->state(), State::resolved) << method << ": " << ended;
        return made->state() == State::resolved ? made->value().convert_cast<std::string>() : "";
    }

    // Page values as the browser hands them over: read on the browser thread later.
    static FB::variant object(FB::VariantMap properties) {
        return FB::ScriptObject::makeObject(s_host, std::move(properties));
    }
    static FB::variant array(FB::VariantList elements) {
        return FB::ScriptObject::makeArray(s_host, std::move(elements));
    }

    // A Base64 text's bytes in a file of the suite's folder.
    static std::string writeDecoded(const std::string& text, const std::string& name) {
        coretest::writeText(path(name), Base64::decode<std::string>(text));
        return path(name);
    }

    static inline std::string s_dir;
    static inline std::shared_ptr<FB::BrowserHost> s_host;
    static inline std::unique_ptr<PluginFactory> s_factory;
    static inline std::shared_ptr<Quorvex> s_plugin;
    static inline FB::JSAPIPtr s_api;
};

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace pagetest
