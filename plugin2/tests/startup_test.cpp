// Start-up pieces of npTavinelPlugin: the factory's log file offer, and a user whose config folder
// cannot be made, who gets a working plug-in without a PIN cache.
#include "BrowserHost.h"
#include "CryptoSingletons.h"
#include "PluginFactory.h"
#include "Quorvex.h"
#include "ScriptAccess.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <string>

namespace {

using FB::ScriptCall;
using State = FB::ScriptCall::State;

// The command's output goes to /dev/null so it cannot mix with the captured stderr. It returns
// std::system's status, where 0 means success, as the tests assert.
int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Each test gets a fresh folder of its own. XDG_STATE_HOME points at a "state" folder inside it
// that does not yet exist, so no log folder is present at first.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = getenv("TV_TEST_TMP");
        std::string pattern = std::string(base ? base : "/tmp") + "/startup-XXXXXX";
        // mkdtemp needs the parent folder to exist. It replaces the XXXXXX of pattern in place,
        // which is why the string's buffer is passed.
        run("mkdir -p '" + std::string(base ? base : "/tmp") + "'");
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_dir = pattern;
        setenv("XDG_STATE_HOME", (m_dir + "/state").c_str(), 1);
    }
    // Removes the whole per-test folder, including anything the plug-in wrote there.
    void TearDown() override { run("rm -rf '" + m_dir + "'"); }

    std::string m_dir;
    PluginFactory factory;
};

TEST_F(StartupTest, LogFileOnlyWhenTheLogFolderExists) {
    FB::Log::LogMethodList methods;
    testing::internal::CaptureStderr();
    // With no state folder there is neither a method nor any output on stderr.
    factory.getLoggingMethods(methods);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(methods.empty());

    const std::string logs = m_dir + "/state/Morvik Co./logs";
    ASSERT_EQ(run("mkdir -p '" + m_dir + "/state/Morvik Co.' && touch '" + logs + "'"), 0);
    factory.getLoggingMethods(methods);
    EXPECT_TRUE(methods.empty()) << "a file is not a log folder";

    // The same path, now a folder, is the case in which the factory offers a file method.
    ASSERT_EQ(run("rm '" + logs + "' && mkdir '" + logs + "'"), 0);
    testing::internal::CaptureStderr();
    factory.getLoggingMethods(methods);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(methods.size(), 1u);
    EXPECT_EQ(methods[0].first, FB::Log::LogMethod_File);
    // Every '.' in the folder path is escaped so that "Morvik Co." matches literally. The file
    // name must be digits, an underscore and lowercase hexadecimal, ending in ".log".
    EXPECT_TRUE(std::regex_match(
        methods[0].second,
        std::regex(std::regex_replace(logs, std::regex("\\."), "\\.") + "/[0-9]+_[0-9a-f]+\\.log")))
        << methods[0].second;
    EXPECT_EQ(printed, "logging to " + methods[0].second + "\n");
    EXPECT_EQ(factory.getLogLevel(), FB::Log::LogLevel_Warn);
}

TEST_F(StartupTest, WithoutAConfigFolderPinSavingFailsAndTheRestWorks) {
    // The config home is a file: the PIN cache's folder cannot be made.
    ASSERT_EQ(run("touch '" + m_dir + "/config'"), 0);
    // Because the config home is an existing file, the PIN cache folder beneath it cannot be
    // created.
    setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
    setenv("TV_SOFTTOKEN_DIR", (m_dir + "/tokens").c_str(), 1);
    setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
    ASSERT_EQ(run(std::string(TV_SOFTTOKEN_UTIL) +
                  " create --slot 0 --label NoCache --so-pin 87654321 --pin 12345678"),
              0);
    const auto host = std::make_shared<FB::BrowserHost>();
    // The cast relies on createPlugin returning a Quorvex.
    const auto plugin = std::static_pointer_cast<Quorvex>(factory.createPlugin(""));
    plugin->SetHost(host);
    plugin->setFSPath(m_dir + "/npTavinelPlugin.so");
    // The process-wide crypto state exists once the plug-in is set up, and is gone after
    // globalPluginDeinitialize.
    ASSERT_NE(processCrypto(), nullptr);
    const auto api = plugin->getRootJSAPI();
    EXPECT_EQ(ScriptCall::invoke(api, "enumerateDevices", {})->state(), State::resolved);
    EXPECT_EQ(ScriptCall::invoke(api, "login", {0, "12345678"})->state(), State::resolved);
    // savePin alone fails, with the message "90", while login before it and getDeviceLabel after
    // it still work.
    EXPECT_EQ(ScriptCall::invoke(api, "savePin", {0})->message(), "90");
    EXPECT_EQ(ScriptCall::invoke(api, "getDeviceLabel", {0})->value().convert_cast<std::string>(),
              "NoCache");
    plugin->shutdown();
    factory.globalPluginDeinitialize();
    EXPECT_EQ(processCrypto(), nullptr);
    // Restored so that later tests do not see the file as their config home.
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
