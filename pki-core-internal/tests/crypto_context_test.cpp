// The process context over the software token as the real module: module lookup, device
// enumeration and slot events, logins with given, kept and cached PINs, PIN changes judged by
// pkcs11-tool, the objects OpenSSL learns, and a second context after the first.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <boost/algorithm/string.hpp>

#include <algorithm>
#include <functional>
#include <memory>

#include "Crypto.h"
#include "Exception.h"
#include "Libp11Implementation.h"
#include "PinCache.h"
#include "Pkcs11DeviceBase.h"
#include "tv/openssl_handles.h"
#include "support/softtoken_fixture.h"
#include "error_probe.h"

namespace {

using coretest::codeOf;

// Used by changePin and by pkcs11-tool's --change-pin; it differs from the user PIN so that logins
// with the old PIN can be shown to fail.
constexpr const char* kNewPin = "11223344";

using Ids = std::vector<unsigned long>;

}  // namespace

// Points the context at the software token through the environment, keeps a PinCache in the test
// directory and builds a Crypto lazily; the base fixture already provides a token in slot 0.
class CryptoContextTest : public p11test::SoftTokenTest {
protected:
    void SetUp() override {
        p11test::SoftTokenTest::SetUp();
        // Set before any Crypto is built, because the module setting is read when the context is
        // constructed, as the refusal cases below show.
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        // The cache lives in this test's own directory, so PINs saved here cannot reach another
        // test.
        m_pinCache = std::make_unique<PinCache>(m_dir + "/cache", "tvplugin-pcache-test");
    }

    void TearDown() override {
        // The context goes first, while the module setting and the base fixture's token still
        // exist.
        m_crypto.reset();
        unsetenv("TVPLUGIN_PKCS11_MODULE");
        p11test::SoftTokenTest::TearDown();
    }

    // Built on first use; after m_crypto.reset() the next call makes a fresh context. The plug-in
    // directory given does not exist, so the module comes only from the environment setting.
    Crypto& crypto() {
        if (!m_crypto) {
            m_crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), m_pinCache.get(),
                                                m_dir + "/no-plugin-here");
        }
        return *m_crypto;
    }

    // Creates a token with the fixture's SO and user PINs; extra options such as --max-retries are
    // appended to the command.
    void createToken(int slot, const std::string& extra = "") {
        util("create --slot " + std::to_string(slot) + " --label 'Token " + std::to_string(slot) +
             "' --so-pin " + p11test::kSoPin + " --pin " + p11test::kUserPin + " " + extra);
    }

    std::unique_ptr<PinCache> m_pinCache;
    std::unique_ptr<Crypto> m_crypto;
};

TEST_F(CryptoContextTest, TwoTokensEnumerateAndSlotEventsReportChanges) {
    createToken(1);
    // Before any enumeration every present device counts as connected.
    auto changes = crypto().updateDevices();
    // The first update reports both present slots, 0 from the base fixture and 1 just created, as
    // connected.
    EXPECT_EQ(changes["connected"], (Ids{0, 1}));
    EXPECT_EQ(changes["disconnected"], Ids{});
    EXPECT_EQ(crypto().enumerateDevices(), (Ids{0, 1}));

    crypto().device(1, "")->login(p11test::kUserPin);
    util("remove --slot 1");
    changes = crypto().updateDevices();
    EXPECT_EQ(changes["connected"], Ids{});
    EXPECT_EQ(changes["disconnected"], Ids{1});
    // Once a device is reported disconnected, asking for it raises DeviceNotFoundException.
    EXPECT_EQ(codeOf([&] { crypto().device(1, ""); }), DeviceNotFoundException::kCode);

    const std::string shelf = util("list");
    const size_t at = shelf.find("shelf:");
    ASSERT_NE(at, std::string::npos) << shelf;
    // The serial is read from the list output: the 16 characters after "serial " that follows
    // "shelf:", trimmed of whitespace.
    const std::string serial = boost::trim_copy(shelf.substr(shelf.find("serial ", at) + 7, 16));
    util("insert --slot 1 --serial " + serial);
    changes = crypto().updateDevices();
    EXPECT_EQ(changes["connected"], Ids{1});
    EXPECT_EQ(changes["disconnected"], Ids{});
    // A new device: nothing kept from before the removal.
    Pkcs11DeviceBase* device = crypto().device(1, serial);
    // Reinserting the same serial gives a new device, so the login and PIN from before the removal
    // are gone.
    EXPECT_TRUE(device->pin().empty());
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_EQ(device->serialNumber(), serial);

    // A third update with nothing changed reports both lists empty.
    changes = crypto().updateDevices();
    EXPECT_EQ(changes["connected"], Ids{});
    EXPECT_EQ(changes["disconnected"], Ids{});
}

TEST_F(CryptoContextTest, WrongPinGives17AndLockedPinGives18) {
    createToken(1, "--max-retries 3");
    crypto().enumerateDevices();
    Pkcs11DeviceBase* device = crypto().device(1, "");
    // A wrong PIN raises 17 while tries remain.
    EXPECT_EQ(codeOf([&] { device->login("00000000"); }), 17);
    EXPECT_FALSE(device->isLoggedIn());
    int code = 0;
    // Keeps trying the wrong PIN, up to five more times, until the code turns to 18.
    for (int attempt = 0; attempt < 5 && code != 18; ++attempt) {
        code = codeOf([&] { device->login("00000000"); });
    }
    EXPECT_EQ(code, 18);
    // Once locked, even the right PIN raises 18 and no tries are left.
    EXPECT_EQ(codeOf([&] { device->login(p11test::kUserPin); }), 18);
    EXPECT_EQ(device->pins().retriesLeft, 0u);

    // The administrator unblocks it; the user PIN works again.
    device->unblockUserPin(p11test::kSoPin);
    // codeOf gives 0 when nothing is thrown, so the unblocked user PIN logs in.
    EXPECT_EQ(codeOf([&] { device->login(p11test::kUserPin); }), 0);
    EXPECT_TRUE(device->isLoggedIn());
}

TEST_F(CryptoContextTest, CachedPinLogsInByItselfAndAWrongOneRemovesItself) {
    createToken(1);
    const Ids ids = crypto().enumerateDevices();
    ASSERT_EQ(ids, (Ids{0, 1}));
    const std::string serial0 = crypto().device(0, "")->serialNumber();
    const std::string serial1 = crypto().device(1, "")->serialNumber();
    // The PINs are saved before the next enumeration, which builds devices that read the cache:
    // slot 0 gets the right PIN and slot 1 a wrong one.
    m_pinCache->save(serial0, tv::SecureString(std::string(p11test::kUserPin)));
    m_pinCache->save(serial1, tv::SecureString(std::string("99999999")));

    crypto().enumerateDevices();
    Pkcs11DeviceBase* cached = crypto().device(0, "");
    EXPECT_TRUE(cached->isLoggedIn());
    EXPECT_TRUE(cached->pins().isPinCached);
    // A core without a mark does not log a cached device out.
    cached->logout();
    EXPECT_TRUE(crypto().device(0, "")->isLoggedIn());

    Pkcs11DeviceBase* wrong = crypto().device(1, "");
    EXPECT_FALSE(wrong->isLoggedIn());
    EXPECT_FALSE(wrong->pins().isPinCached);
    // The wrong cached PIN fails to log in and is removed from the cache.
    EXPECT_FALSE(m_pinCache->load(serial1));

    EXPECT_TRUE(cached->removePin());
    EXPECT_FALSE(m_pinCache->load(serial0));
    // removePin returns true only while a PIN is cached for the device.
    EXPECT_FALSE(cached->removePin());
}

TEST_F(CryptoContextTest, ChangedPinIsWhatPkcs11ToolLogsInWith) {
    crypto().enumerateDevices();
    Pkcs11DeviceBase* device = crypto().device(0, "");
    device->changePin(p11test::kUserPin, kNewPin);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(std::string(device->pin().c_str()), kNewPin);
    // The context is dropped before pkcs11-tool logs in, so only the token's stored PIN decides
    // the result.
    m_crypto.reset();

    // echo rc=$? turns pkcs11-tool's exit status into text: the new PIN must give rc=0 and the old
    // one anything else.
    EXPECT_EQ(p11test::run("pkcs11-tool --module " TV_SOFTTOKEN_MODULE " --login --pin " +
                           std::string(kNewPin) + " -O >/dev/null; echo rc=$?"),
              "rc=0\n");
    EXPECT_NE(p11test::run("pkcs11-tool --module " TV_SOFTTOKEN_MODULE " --login --pin " +
                           std::string(p11test::kUserPin) + " -O >/dev/null; echo rc=$?"),
              "rc=0\n");
}

TEST_F(CryptoContextTest, KeptPinSurvivesReEnumerationAndLogsBackIn) {
    crypto().enumerateDevices();
    crypto().device(0, "")->login(p11test::kUserPin);
    crypto().enumerateDevices();
    Pkcs11DeviceBase* device = crypto().device(0, "");
    const std::string serial = device->serialNumber();
    // Re-enumerating gives a new device that is not logged in but still holds the PIN used before.
    EXPECT_FALSE(device->isLoggedIn());
    EXPECT_EQ(std::string(device->pin().c_str()), p11test::kUserPin);
    // A core that holds the mark logs the new device in with the kept PIN; one without logs
    // it out again.
    EXPECT_TRUE(crypto().device(0, serial)->isLoggedIn());
    EXPECT_FALSE(crypto().device(0, "")->isLoggedIn());
    // A mark made for another token counts as none.
    EXPECT_TRUE(crypto().device(0, serial)->isLoggedIn());
    // Appending a character makes the serial match no token, so the device is logged out just as
    // with no serial.
    EXPECT_FALSE(crypto().device(0, serial + "0")->isLoggedIn());

    // The PIN changed behind the device's back: the kept one is refused.
    m_crypto.reset();
    p11test::run("pkcs11-tool --module " TV_SOFTTOKEN_MODULE " --login --pin " +
                 std::string(p11test::kUserPin) + " --change-pin --new-pin " + kNewPin);
    crypto().enumerateDevices();
    // The PIN kept on the device is the old one, which the token no longer accepts, so asking for
    // the device with its serial raises PinChangedException.
    crypto().device(0, "")->setPin(tv::SecureString(std::string(p11test::kUserPin)));
    EXPECT_EQ(codeOf([&] { crypto().device(0, serial); }), PinChangedException::kCode);
}

TEST_F(CryptoContextTest, ModuleBesideThePluginOrAnAbsoluteSettingOnly) {
    const std::string pluginDir = m_dir + "/plugin";
    // A copy of the module sits beside the plug-in under the name the context looks for there.
    p11test::run("mkdir -p '" + pluginDir + "' && cp " TV_SOFTTOKEN_MODULE " '" + pluginDir +
                 "/libtvpkcs11onyx.so'");
    unsetenv("TVPLUGIN_PKCS11_MODULE");
    {
        Crypto beside(Libp11Implementation::instance(), m_pinCache.get(), pluginDir);
        // With no environment setting, the module beside the plug-in is loaded and its one token
        // is enumerated.
        EXPECT_EQ(beside.enumerateDevices(), Ids{0});
    }
    const struct {
        const char* setting;
        const char* directory;
    } refusals[] = {
        {"libtvpkcs11onyx.so", ""},         // a bare name: never the loader's search path
        {"plugin/libtvpkcs11onyx.so", ""},  // relative
        {nullptr, "/nonexistent"},          // no module beside the plug-in
        {"/nonexistent/libtvpkcs11onyx.so", ""},
    };
    for (const auto& refusal : refusals) {
        if (refusal.setting != nullptr) {
            setenv("TVPLUGIN_PKCS11_MODULE", refusal.setting, 1);
        } else {
            unsetenv("TVPLUGIN_PKCS11_MODULE");
        }
        // An empty directory means the plug-in directory, so the first two refusals fail even
        // though a module sits beside the plug-in: a bare or relative setting is refused rather
        // than falling back to it.
        const std::string directory = *refusal.directory != '\0' ? refusal.directory : pluginDir;
        EXPECT_EQ(codeOf([&] {
                      Crypto refused(Libp11Implementation::instance(), m_pinCache.get(), directory);
                  }),
                  14)
            << (refusal.setting != nullptr ? refusal.setting : refusal.directory);
    }
}

TEST_F(CryptoContextTest, ProgramObjectsAndRulesAndASecondContext) {
    // Two contexts are built and dropped in turn, so the objects and rules checked next are also
    // in place for the third context.
    for (int round = 0; round < 2; ++round) {
        crypto().enumerateDevices();
        EXPECT_EQ(crypto().setEngineHashType(false), 1);
        EXPECT_TRUE(crypto().setEngineSession(crypto().device(0, "")));
        m_crypto.reset();
    }
    crypto();
    // OpenSSL 3 knows several of them under its own names; the rest are ours.
    const struct {
        const char* oid;
        const char* name;
    } objects[] = {
        {"1.2.643.100.113.1", "classSignToolKC1"},
        {"1.2.643.100.111", "subjectSignTool"},
        {"1.2.643.2.74.2.1.1.1", "systemInfo"},
        {"1.2.643.2.74.2.1.1.2", "securityProductsInfo"},
        {"1.2.643.3.131.1.1", "INN"},
        {"1.2.643.100.4", "INNLE"},
        {"1.2.643.100.1", "OGRN"},
        {"1.2.643.100.5", "OGRNIP"},
        {"1.2.643.100.3", "SNILS"},
        {"1.2.643.3.141.1.2", "kpFSS"},
        {"1.2.643.3.141.1.1", "rnsFSS"},
    };
    for (const auto& object : objects) {
        const int nid = OBJ_txt2nid(object.oid);
        ASSERT_NE(nid, NID_undef) << object.oid;
        EXPECT_STREQ(OBJ_nid2sn(nid), object.name) << object.oid;
    }
    EXPECT_STREQ(OBJ_nid2ln(OBJ_txt2nid("1.2.643.2.74.2.1.1.1")),
                 "Tavinel Plugin Sign Function System Information");
    // OBJ_txt2nid also looks up long names, so "KP FSS" resolves to the same nid as kpFSS's OID.
    EXPECT_EQ(OBJ_txt2nid("KP FSS"), OBJ_txt2nid("1.2.643.3.141.1.2"));

    // The string rules: numeric attributes are NumericStrings of bounded length.
    const struct {
        const char* name;
        const char* value;
        bool accepted;
    } entries[] = {
        {"INN", "123456789012", true},     {"INN", "1234567890123", false},
        {"INN", "12345678901a", false},    {"SNILS", "12345678901", true},
        {"OGRN", "12345678901234", false}, {"KP FSS", "12345", true},
        {"KP FSS", "123456", false},
    };
    for (const auto& entry : entries) {
        const openssl::X509NamePtr name(X509_NAME_new());
        const int added = X509_NAME_add_entry_by_NID(
            name.get(), OBJ_txt2nid(entry.name), MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(entry.value), -1, -1, 0);
        EXPECT_EQ(added == 1, entry.accepted) << entry.name << " " << entry.value;
        // KP FSS entries are left out of the type check; every other accepted value must be stored
        // as a NumericString.
        if (added == 1 && std::string(entry.name) != "KP FSS") {
            EXPECT_EQ(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), 0))->type,
                      V_ASN1_NUMERICSTRING);
        }
    }
    // The rejected entries leave errors on the queue, which are cleared here.
    ERR_clear_error();
}

TEST_F(CryptoContextTest, SubjectSignToolTextConversions) {
    // A null value gives a null text rather than an empty string.
    char* empty = Crypto::i2s_ASN1_UTF8STRING(nullptr, nullptr);
    EXPECT_EQ(empty, nullptr);
    auto* value = static_cast<ASN1_UTF8STRING*>(
        Crypto::s2i_ASN1_UTF8STRING(nullptr, nullptr, "СКЗИ \"Tool\" 1.0"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    char* text = Crypto::i2s_ASN1_UTF8STRING(nullptr, value);
    ASSERT_NE(text, nullptr);
    // Non-ASCII UTF-8 text with quotes round-trips unchanged; the returned text is freed with
    // OPENSSL_free.
    EXPECT_STREQ(text, "СКЗИ \"Tool\" 1.0");
    OPENSSL_free(text);
    ASN1_STRING_set(value, "", 0);
    // A value of zero length also gives a null text.
    EXPECT_EQ(Crypto::i2s_ASN1_UTF8STRING(nullptr, value), nullptr);
    ASN1_UTF8STRING_free(value);

    // A null string gives null and pushes X509V3_R_INVALID_NULL_ARGUMENT onto the queue, which is
    // then cleared.
    EXPECT_EQ(Crypto::s2i_ASN1_UTF8STRING(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), X509V3_R_INVALID_NULL_ARGUMENT);
    ERR_clear_error();
}
