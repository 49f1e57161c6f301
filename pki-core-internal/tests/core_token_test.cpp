// The core's operations over the software token as the real module, judged by pkcs11-tool and
// the openssl command line: two cores sharing one context, PIN and token operations, keys,
// certificate fields and binary files.
#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <boost/algorithm/string.hpp>
#include <boost/optional/optional_io.hpp>

#include <functional>
#include <memory>
#include <sstream>

#include "Certificate.h"
#include "Crypto.h"
#include "Exception.h"
#include "Libp11Implementation.h"
#include "PinCache.h"
#include "QuorvexCore.h"
#include "softtoken_fixture.h"
#include "test_util.h"

namespace {

using Device = Pkcs11DeviceBase;

constexpr int64_t k2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int64_t k2030 = 1893456000;  // 2030-01-01 00:00:00 UTC

int codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.errorCode();
    }
    return 0;
}

std::string pkcs11Tool(const std::string& arguments) {
    return p11test::run("pkcs11-tool --module " TV_SOFTTOKEN_MODULE " " + arguments);
}

// Whether pkcs11-tool, a process of its own, logs in to slot 0 with the PIN.
bool toolLogsInWith(const std::string& pin) {
    return pkcs11Tool("--login --pin " + pin + " -O >/dev/null 2>&1; echo rc=$?") == "rc=0\n";
}

}  // namespace

class CoreTokenTest : public p11test::SoftTokenTest {
protected:
    void SetUp() override {
        p11test::SoftTokenTest::SetUp();
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        m_pinCache = std::make_unique<PinCache>(m_dir + "/cache", "tvplugin-pcache-test");
        openContext();
    }

    void TearDown() override {
        m_core.reset();
        m_crypto.reset();
        unsetenv("TVPLUGIN_PKCS11_MODULE");
        p11test::SoftTokenTest::TearDown();
    }

    void openContext() {
        m_core.reset();
        m_crypto.reset();
        m_crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), m_pinCache.get(),
                                            m_dir + "/no-plugin-here");
        m_core = std::make_unique<QuorvexCore>(m_crypto.get());
        ASSERT_EQ(m_core->enumerateDevices(), std::vector<unsigned long>{0});
    }

    bool loggedIn(QuorvexCore& core) { return core.getDeviceInfo<Device::IS_LOGGED_IN, bool>(0); }

    std::unique_ptr<PinCache> m_pinCache;
    std::unique_ptr<Crypto> m_crypto;
    std::unique_ptr<QuorvexCore> m_core;
};

TEST_F(CoreTokenTest, TwoCoresOverOneContext) {
    QuorvexCore& a = *m_core;
    QuorvexCore b(m_crypto.get());
    constexpr const char* kNewPin = "24681357";
    enum Step { LOGIN, LOGOUT, IS_IN, KEYS, PIN_CHANGED_OUTSIDE };
    const struct {
        char core;
        Step step;
        const char* pin;
        int code;
        bool in;  // IS_IN's answer
    } rows[] = {
        {'a', LOGIN, p11test::kUserPin, 0, false},
        {'a', IS_IN, nullptr, 0, true},
        {'a', LOGIN, p11test::kUserPin, AlreadyLoggedInException::kCode, false},
        {'a', IS_IN, nullptr, 0, true},  // the refusal kept the mark
        // B has no mark: its lookup logs the token out; A's next lookup logs back in.
        {'b', IS_IN, nullptr, 0, false},
        {'b', KEYS, nullptr, NotLoggedInException::kCode, false},
        {'a', KEYS, nullptr, 0, false},
        {'a', IS_IN, nullptr, 0, true},
        {'b', LOGIN, p11test::kUserPin, 0, false},
        // Logout only drops the mark; the second finds the token logged out by its own lookup.
        {'a', LOGOUT, nullptr, 0, false},
        {'a', LOGOUT, nullptr, NotLoggedInException::kCode, false},
        {'b', IS_IN, nullptr, 0, true},
        // The PIN changes behind both cores' backs.
        {'b', PIN_CHANGED_OUTSIDE, nullptr, 0, false},
        {'a', IS_IN, nullptr, 0, false},
        {'b', IS_IN, nullptr, PinChangedException::kCode, false},
        {'b', IS_IN, nullptr, 0, false},  // no mark left, the kept PIN is not tried again
        {'b', LOGIN, p11test::kUserPin, 17, false},
        {'b', LOGIN, kNewPin, 0, false},
        {'b', KEYS, nullptr, 0, false},
        {'a', KEYS, nullptr, NotLoggedInException::kCode, false},
    };
    int row = 0;
    for (const auto& step : rows) {
        SCOPED_TRACE(row++);
        QuorvexCore& core = step.core == 'a' ? a : b;
        bool in = false;
        EXPECT_EQ(codeOf([&] {
                      switch (step.step) {
                          case LOGIN:
                              core.login(0, step.pin);
                              break;
                          case LOGOUT:
                              core.logout(0);
                              break;
                          case IS_IN:
                              in = loggedIn(core);
                              break;
                          case KEYS:
                              core.enumerateKeys(0, "");
                              break;
                          case PIN_CHANGED_OUTSIDE:
                              ASSERT_TRUE(toolLogsInWith(p11test::kUserPin));
                              pkcs11Tool(std::string("--login --pin ") + p11test::kUserPin +
                                         " --change-pin --new-pin " + kNewPin);
                              ASSERT_TRUE(toolLogsInWith(kNewPin));
                              break;
                      }
                  }),
                  step.code);
        if (step.step == IS_IN) {
            EXPECT_EQ(in, step.in);
        }
    }
}

TEST_F(CoreTokenTest, PinOperationsJudgedByPkcs11Tool) {
    QuorvexCore& core = *m_core;
    constexpr const char* kChanged = "11223344";
    constexpr const char* kByAdmin = "55556666";

    // changePin needs no login of its own.
    core.changePin(0, p11test::kUserPin, kChanged);
    EXPECT_TRUE(toolLogsInWith(kChanged));
    EXPECT_FALSE(toolLogsInWith(p11test::kUserPin));

    // The administrator sets a user PIN only while nobody is logged in.
    core.login(0, kChanged);
    EXPECT_EQ(codeOf([&] { core.initPin(0, p11test::kSoPin, kByAdmin); }),
              AlreadyLoggedInException::kCode);
    EXPECT_EQ(codeOf([&] { core.unblockUserPin(0, p11test::kSoPin); }),
              AlreadyLoggedInException::kCode);
    EXPECT_TRUE(toolLogsInWith(kChanged));
    core.logout(0);
    core.initPin(0, p11test::kSoPin, kByAdmin);
    EXPECT_TRUE(toolLogsInWith(kByAdmin));

    // Lockout: wrong PINs until the token blocks, then the administrator unblocks.
    int code = 0;
    for (int attempt = 0; attempt < 20 && code != 18; ++attempt) {
        code = codeOf([&] { core.login(0, "00000000"); });
        EXPECT_TRUE(code == 17 || code == 18) << code;
    }
    ASSERT_EQ(code, 18);
    EXPECT_EQ(codeOf([&] { core.login(0, kByAdmin); }), 18);
    EXPECT_FALSE(toolLogsInWith(kByAdmin));
    EXPECT_EQ((core.getDeviceInfo<Device::PINS, Device::Pins>(0).retriesLeft), 0u);
    EXPECT_NE(codeOf([&] { core.unblockUserPin(0, "00000000"); }), 0);
    core.unblockUserPin(0, p11test::kSoPin);
    EXPECT_TRUE(toolLogsInWith(kByAdmin));
    EXPECT_EQ(codeOf([&] { core.login(0, kByAdmin); }), 0);
    EXPECT_TRUE(loggedIn(core));

    // A saved PIN logs the next context in by itself; login then refuses.
    EXPECT_FALSE((core.getDeviceInfo<Device::PINS, Device::Pins>(0).isPinCached));
    core.savePin(0);
    openContext();
    QuorvexCore& next = *m_core;
    EXPECT_TRUE(loggedIn(next));
    EXPECT_TRUE((next.getDeviceInfo<Device::PINS, Device::Pins>(0).isPinCached));
    EXPECT_EQ(codeOf([&] { next.login(0, kByAdmin); }), AlreadyLoggedInException::kCode);
    EXPECT_TRUE(next.removePin(0));
    EXPECT_FALSE(next.removePin(0));
    EXPECT_FALSE(loggedIn(next));

    // Format with a label and new PINs; without a label the token keeps its own.
    next.formatToken(
        0, {{"adminPin", p11test::kSoPin}, {"newUserPin", kChanged}, {"label", "Core format"}});
    EXPECT_NE(pkcs11Tool("-T").find("Core format"), std::string::npos);
    EXPECT_TRUE(toolLogsInWith(kChanged));
    // Formatting closed the device's sessions: the page enumerates again.
    next.enumerateDevices();
    EXPECT_EQ((next.getDeviceInfo<Device::LABEL, std::string>(0)), "Core format");
    next.formatToken(0, {{"adminPin", p11test::kSoPin}, {"newUserPin", kByAdmin}});
    next.enumerateDevices();
    EXPECT_EQ((next.getDeviceInfo<Device::LABEL, std::string>(0)), "Core format");
    EXPECT_TRUE(toolLogsInWith(kByAdmin));
}

TEST_F(CoreTokenTest, KeysJudgedByPkcs11Tool) {
    QuorvexCore& core = *m_core;
    EXPECT_EQ(codeOf([&] {
                  core.generateKeyPair(0, std::string("A"), "m", {},
                                       Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {}, {});
              }),
              NotLoggedInException::kCode);
    core.login(0, p11test::kUserPin);
    const struct {
        Device::PublicKeyAlgorithm algorithm;
        const char* paramSet;
        int size;
        bool exchange;
        PrivateKeyBase::KeyUsagePeriod period;
        Device::PublicKeyAlgorithm reported;
        size_t publicBytes;  // 0: no public-key value for this key type
    } rows[] = {
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001,
         "A",
         512,
         true,
         {k2024, k2030},
         Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001,
         64},
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
         "TC26-A",
         512,
         false,
         {k2024, {}},
         Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
         64},
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512,
         "A",
         1024,
         true,
         {{}, k2030},
         Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512,
         128},
        {Device::PUBLIC_KEY_ALGORITHM_RSA,
         nullptr,
         1024,
         true,
         {},
         Device::PUBLIC_KEY_ALGORITHM_RSA_1024,
         0},
    };
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.algorithm);
        const std::string id = core.generateKeyPair(
            0, row.paramSet != nullptr ? boost::optional<std::string>(row.paramSet) : boost::none,
            "core marker", {}, row.algorithm, row.size, {{"isExchange", row.exchange}}, row.period);
        ASSERT_EQ(id.size(), 59u) << id;
        ids.push_back(id);
        const std::string listed = pkcs11Tool(std::string("-O --login --pin ") + p11test::kUserPin);
        EXPECT_NE(listed.find("ID:         " + boost::erase_all_copy(id, ":")), std::string::npos)
            << listed;

        EXPECT_EQ((core.getKeyInfo<PrivateKeyBase::ALGORITHM, Device::PublicKeyAlgorithm>(0, id)),
                  row.reported);
        EXPECT_EQ((core.getKeyInfo<PrivateKeyBase::SPEC, Device::KeySpec>(0, id)),
                  row.exchange ? Device::SIGN_AND_EXCHANGE : Device::SIGN);
        const auto period =
            core.getKeyInfo<PrivateKeyBase::USAGE_PERIOD, PrivateKeyBase::KeyUsagePeriod>(0, id);
        EXPECT_EQ(period.start, row.period.start);
        EXPECT_EQ(period.end, row.period.end);
        if (row.publicBytes != 0) {
            EXPECT_EQ(core.getPublicKeyValue(0, id, {}).size(), row.publicBytes * 3 - 1);
        } else {
            EXPECT_EQ(codeOf([&] { core.getPublicKeyValue(0, id, {}); }),
                      KeyFunctionNotPermittedException::kCode);
        }
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(core.enumerateKeys(0, "core marker"), ids);
    EXPECT_EQ(core.enumerateKeys(0, "another marker"), std::vector<std::string>{});

    // Labels are the token's, as pkcs11-tool reads them.
    EXPECT_EQ(core.getKeyLabel(0, ids[0]), "");
    core.setKeyLabel(0, ids[0], "Подпись 1");
    EXPECT_EQ(core.getKeyLabel(0, ids[0]), "Подпись 1");
    EXPECT_NE(pkcs11Tool(std::string("-O --type privkey --login --pin ") + p11test::kUserPin)
                  .find("label:      Подпись 1"),
              std::string::npos);

    // Deleting takes both halves of the pair.
    core.deleteKeyPair(0, ids[0]);
    const std::string left = pkcs11Tool(std::string("-O --login --pin ") + p11test::kUserPin);
    EXPECT_EQ(left.find("ID:         " + boost::erase_all_copy(ids[0], ":")), std::string::npos)
        << left;
    EXPECT_NE(left.find("ID:         " + boost::erase_all_copy(ids[1], ":")), std::string::npos);
    EXPECT_EQ(core.enumerateKeys(0, "core marker").size(), ids.size() - 1);
    EXPECT_EQ(codeOf([&] { core.getKeyLabel(0, ids[0]); }), KeyNotFoundException::kCode);
}
