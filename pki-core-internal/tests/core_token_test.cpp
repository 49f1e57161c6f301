// The core's operations over the software token as the real module, judged by pkcs11-tool and
// the openssl command line: two cores sharing one context, PIN and token operations, keys,
// certificate fields and binary files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
#include "Log.h"
#include "PinCache.h"
#include "QuorvexCore.h"
#include "support/softtoken_fixture.h"
#include "support/test_util.h"
#include "error_probe.h"

namespace {

using coretest::codeOf;

using Device = Pkcs11DeviceBase;

// Used as usage-period bounds in KeysJudgedByPkcs11Tool, where each bound must come back from the
// token exactly as it was given.
constexpr int64_t k2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int64_t k2030 = 1893456000;  // 2030-01-01 00:00:00 UTC

// TV_SOFTTOKEN_MODULE is pasted between adjacent string literals at compile time, so it has to
// expand to a string literal.
std::string pkcs11Tool(const std::string& arguments) {
    return p11test::run("pkcs11-tool --module " TV_SOFTTOKEN_MODULE " " + arguments);
}

// Whether pkcs11-tool, a process of its own, logs in to slot 0 with the PIN.
bool toolLogsInWith(const std::string& pin) {
    // The tool's own output is thrown away and the shell appends only its exit status, so this is
    // true just when the reply is exactly "rc=0\n". Being another process, it sees the token's
    // state rather than either core's in-process marks.
    return pkcs11Tool("--login --pin " + pin + " -O >/dev/null 2>&1; echo rc=$?") == "rc=0\n";
}

}  // namespace

// Each test starts with one context over the soft token, and its only slot is 0; m_dir from the
// base fixture holds the cache folder and every scratch file.
class CoreTokenTest : public p11test::SoftTokenTest {
protected:
    void SetUp() override {
        p11test::SoftTokenTest::SetUp();
        // Set before the first openContext and cleared in TearDown only after the core and crypto
        // objects are gone.
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        // Made once per test and handed to each Crypto as a raw pointer, so a PIN saved in one
        // context is still there when openContext builds the next.
        m_pinCache = std::make_unique<PinCache>(m_dir + "/cache", "tvplugin-pcache-test");
        openContext();
    }

    void TearDown() override {
        // The core is dropped before the crypto object because it holds m_crypto's raw pointer.
        m_core.reset();
        m_crypto.reset();
        unsetenv("TVPLUGIN_PKCS11_MODULE");
        p11test::SoftTokenTest::TearDown();
    }

    void openContext() {
        // The old core goes first, then its crypto, so the new context is built only after the old
        // one is gone and sees the token as that one left it.
        m_core.reset();
        m_crypto.reset();
        m_crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), m_pinCache.get(),
                                            m_dir + "/no-plugin-here");
        m_core = std::make_unique<QuorvexCore>(m_crypto.get());
        // A failed ASSERT here returns only from openContext, not from the calling test, so later
        // steps in that test still run.
        ASSERT_EQ(m_core->enumerateDevices(), std::vector<unsigned long>{0});
    }

    // This query is not passive: as the two-core rows show, a lookup by a core without its own
    // login mark can log the shared token out.
    bool loggedIn(QuorvexCore& core) { return core.getDeviceInfo<Device::IS_LOGGED_IN, bool>(0); }

    std::unique_ptr<PinCache> m_pinCache;
    std::unique_ptr<Crypto> m_crypto;
    std::unique_ptr<QuorvexCore> m_core;
};

// Both cores share one Crypto. The rows run in order, and each one relies on the token and marks
// left by the rows before it, so moving or deleting a row changes what later rows must expect.
TEST_F(CoreTokenTest, TwoCoresOverOneContext) {
    QuorvexCore& a = *m_core;
    QuorvexCore b(m_crypto.get());
    constexpr const char* kNewPin = "24681357";
    // PIN_CHANGED_OUTSIDE changes the PIN through pkcs11-tool in a separate process, so neither
    // core is told about the change.
    enum Step { LOGIN, LOGOUT, IS_IN, KEYS, PIN_CHANGED_OUTSIDE };
    const struct {
        char core;
        Step step;
        const char* pin;
        // 0 for a step that must not throw; otherwise the code codeOf must report. The 17 for the
        // stale PIN is the same code the wrong-PIN attempts return in
        // PinOperationsJudgedByPkcs11Tool.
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
    // Counts from 0, so a failure trace names the row by its place in rows.
    int row = 0;
    for (const auto& step : rows) {
        SCOPED_TRACE(row++);
        QuorvexCore& core = step.core == 'a' ? a : b;
        // Reset on every row. Only IS_IN rows set it and only they compare it, so the false given
        // in other rows is never read.
        bool in = false;
        // A fatal ASSERT inside this lambda returns only from the lambda, so the row's code is
        // still compared afterwards.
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
                              // The returned list is ignored; here only whether the call throws
                              // NotLoggedIn matters.
                              core.enumerateKeys(0, "");
                              break;
                          case PIN_CHANGED_OUTSIDE:
                              // Proving the old PIN works first means the check after the change
                              // shows that the tool's change-pin call took effect.
                              ASSERT_TRUE(toolLogsInWith(p11test::kUserPin));
                              // The output is ignored; the next line judges the change.
                              pkcs11Tool(std::string("--login --pin ") + p11test::kUserPin +
                                         " --change-pin --new-pin " + kNewPin);
                              ASSERT_TRUE(toolLogsInWith(kNewPin));
                              break;
                      }
                  }),
                  step.code);
        // Rows other than IS_IN leave in at false, so only IS_IN rows are compared.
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
    // The new PIN must work and the old one must fail, both checked by a separate process.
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
    // After the logout, the same initPin call sets the user PIN to kByAdmin.
    core.initPin(0, p11test::kSoPin, kByAdmin);
    EXPECT_TRUE(toolLogsInWith(kByAdmin));

    // Lockout: wrong PINs until the token blocks, then the administrator unblocks.
    int code = 0;
    // Stops at the first 18 or after 20 tries. Every try must return 17 or 18, and the ASSERT
    // below fails if 20 tries never reach 18.
    for (int attempt = 0; attempt < 20 && code != 18; ++attempt) {
        code = codeOf([&] { core.login(0, "00000000"); });
        EXPECT_TRUE(code == 17 || code == 18) << code;
    }
    ASSERT_EQ(code, 18);
    // Once 18 has come back, even the right PIN gets 18, and the other process cannot log in with
    // it either.
    EXPECT_EQ(codeOf([&] { core.login(0, kByAdmin); }), 18);
    EXPECT_FALSE(toolLogsInWith(kByAdmin));
    // The template arguments are wrapped in an extra pair of parentheses because their comma would
    // otherwise split the EXPECT macro's arguments.
    EXPECT_EQ((core.getDeviceInfo<Device::PINS, Device::Pins>(0).retriesLeft), 0u);
    // A wrong administrator PIN fails with some nonzero code; the test does not pin down which
    // one.
    EXPECT_NE(codeOf([&] { core.unblockUserPin(0, "00000000"); }), 0);
    // Unblocking leaves the user PIN as kByAdmin, which the next lines show.
    core.unblockUserPin(0, p11test::kSoPin);
    EXPECT_TRUE(toolLogsInWith(kByAdmin));
    EXPECT_EQ(codeOf([&] { core.login(0, kByAdmin); }), 0);
    EXPECT_TRUE(loggedIn(core));

    // A saved PIN logs the next context in by itself; login then refuses.
    EXPECT_FALSE((core.getDeviceInfo<Device::PINS, Device::Pins>(0).isPinCached));
    // Saved into m_pinCache while logged in; that cache outlives the context that openContext is
    // about to replace.
    core.savePin(0);
    // From here on, core refers to the destroyed object, which is why every later step goes
    // through next.
    openContext();
    QuorvexCore& next = *m_core;
    // No login call was made: the new context logged in with the cached PIN on its own.
    EXPECT_TRUE(loggedIn(next));
    EXPECT_TRUE((next.getDeviceInfo<Device::PINS, Device::Pins>(0).isPinCached));
    EXPECT_EQ(codeOf([&] { next.login(0, kByAdmin); }), AlreadyLoggedInException::kCode);
    EXPECT_TRUE(next.removePin(0));
    EXPECT_FALSE(next.removePin(0));
    EXPECT_FALSE(loggedIn(next));

    // Format with a label and new PINs; without a label the token keeps its own.
    next.formatToken(
        0, {{"adminPin", p11test::kSoPin}, {"newUserPin", kChanged}, {"label", "Core format"}});
    // pkcs11-tool -T lists the token, and the new label must appear in that listing.
    EXPECT_NE(pkcs11Tool("-T").find("Core format"), std::string::npos);
    // After the format, the user PIN is the newUserPin given in the options.
    EXPECT_TRUE(toolLogsInWith(kChanged));
    // The formatted token answers at once, with its new label.
    EXPECT_EQ((next.getDeviceInfo<Device::LABEL, std::string>(0)), "Core format");
    // This format passes no label, yet the label from the first format stays while the user PIN
    // changes to kByAdmin.
    next.formatToken(0, {{"adminPin", p11test::kSoPin}, {"newUserPin", kByAdmin}});
    EXPECT_EQ((next.getDeviceInfo<Device::LABEL, std::string>(0)), "Core format");
    EXPECT_TRUE(toolLogsInWith(kByAdmin));
    EXPECT_EQ(codeOf([&] { next.login(0, kByAdmin); }), 0);
    // A formatted token holds no keys.
    EXPECT_EQ(next.enumerateKeys(0, ""), std::vector<std::string>{});
}

// A PIN cache that cannot be read blocks no device: the device is found and works without a
// cached PIN (the log says why), removePin reports the damage, and savePin puts a new cache in
// the damaged file's place without writing through a link.
TEST_F(CoreTokenTest, ADamagedPinCacheBlocksNoDevice) {
    // PinCache keeps its data in this file inside the folder given in SetUp.
    const std::string file = m_dir + "/cache/pcache";
    const std::string outside = m_dir + "/outside";
    const std::string log = m_dir + "/plugin.log";
    // A real entry under another serial gives the file a genuine layout, whose version text the
    // next lines alter.
    m_pinCache->save("SN-OTHER", tv::SecureString("00000000"));
    std::string otherVersion = coretest::readText(file);
    // The replacement covers the 12 characters of the match. If the text were missing, find would
    // return npos and std::string::replace would throw std::out_of_range.
    otherVersion.replace(otherVersion.find("<kVersion>1<"), 12, "<kVersion>2<");
    // damage names the row in the trace, logged is text the warning log must contain, and make
    // lays the damage at the cache path.
    const struct {
        const char* damage;
        const char* logged;
        std::function<void()> make;
    } rows[] = {
        {"another version", "Unsupported version of cache file",
         [&] { coretest::writeText(file, otherVersion); }},
        {"link to a file", "not a regular file",
         [&] {
             // The outside file's known content is checked after savePin to show nothing was
             // written through the link.
             coretest::writeText(outside, "not the cache");
             ASSERT_EQ(symlink(outside.c_str(), file.c_str()), 0);
         }},
        {"dangling link", "not a regular file",
         [&] { ASSERT_EQ(symlink((m_dir + "/nowhere").c_str(), file.c_str()), 0); }},
        {"empty folder", "not a regular file", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }},
        {"folder with a file", "not a regular file",
         [&] {
             // A folder with content, so the later check can show that content is moved aside and
             // kept.
             ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
             coretest::writeText(file + "/kept", "kept");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.damage);
        // Clears the cache path, any earlier .damaged copy, the link target and the log, so every
        // row starts without the previous row's damage or the cache that savePin wrote.
        p11test::run("rm -rf '" + file + "' '" + file + ".damaged' '" + outside + "' '" + log +
                     "'");
        row.make();
        // Warnings go to a file only while the context is built, and logging is stopped before the
        // log is read.
        FB::Log::initLogging({{FB::Log::LogMethod_File, log}}, FB::Log::LogLevel_Warn);
        openContext();
        FB::Log::stopLogging();
        EXPECT_NE(coretest::readText(log).find(row.logged), std::string::npos);
        // The damaged cache must not stop a plain login.
        EXPECT_EQ(codeOf([&] { m_core->login(0, p11test::kUserPin); }), 0);
        EXPECT_FALSE((m_core->getDeviceInfo<Device::PINS, Device::Pins>(0).isPinCached));
        // removePin cannot read the damaged cache, so it reports InternalError rather than true or
        // false.
        EXPECT_EQ(codeOf([&] { m_core->removePin(0); }), InternalErrorException::kCode);

        EXPECT_EQ(codeOf([&] { m_core->savePin(0); }), 0);
        struct stat info {};
        // lstat looks at the path itself rather than following it, so a link left in place would
        // fail S_ISREG.
        ASSERT_EQ(lstat(file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        if (std::string(row.damage) == "link to a file") {
            EXPECT_EQ(coretest::readText(outside), "not the cache");
        }
        if (std::string(row.damage) == "folder with a file") {
            // The damaged folder must have been moved aside to the .damaged name with its file
            // intact.
            EXPECT_EQ(coretest::readText(file + ".damaged/kept"), "kept");
        }
        // A fresh context must log in from the cache that savePin just wrote, and removePin then
        // clears it.
        openContext();
        EXPECT_TRUE(loggedIn(*m_core));
        EXPECT_TRUE(m_core->removePin(0));
    }
}

TEST_F(CoreTokenTest, KeysJudgedByPkcs11Tool) {
    QuorvexCore& core = *m_core;
    // Generating a key without a login is refused before anything reaches the token.
    EXPECT_EQ(codeOf([&] {
                  core.generateKeyPair(0, std::string("A"), "m", {},
                                       Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {}, {});
              }),
              NotLoggedInException::kCode);
    core.login(0, p11test::kUserPin);
    // reported can differ from algorithm: an RSA request of size 1024 is reported back as
    // RSA_1024.
    const struct {
        Device::PublicKeyAlgorithm algorithm;
        const char* paramSet;
        int size;
        bool exchange;
        // A bound left as {} must also come back as {}.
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
        // A null paramSet becomes boost::none. Every key carries the same marker so enumerateKeys
        // can find them together.
        const std::string id = core.generateKeyPair(
            0, row.paramSet != nullptr ? boost::optional<std::string>(row.paramSet) : boost::none,
            "core marker", {}, row.algorithm, row.size, {{"isExchange", row.exchange}}, row.period);
        ASSERT_EQ(id.size(), 59u) << id;
        ids.push_back(id);
        const std::string listed = pkcs11Tool(std::string("-O --login --pin ") + p11test::kUserPin);
        // pkcs11-tool prints the id without colons after a padded "ID:", so both the padding and
        // the colon removal must match.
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
            // The value comes back as colon-joined hex, so 64 bytes give 64 * 3 - 1 = 191
            // characters.
            EXPECT_EQ(core.getPublicKeyValue(0, id, {}).size(), row.publicBytes * 3 - 1);
        } else {
            // The RSA key has no public-key value here and the call is refused.
            EXPECT_EQ(codeOf([&] { core.getPublicKeyValue(0, id, {}); }),
                      KeyFunctionNotPermittedException::kCode);
        }
    }
    // Sorted because enumerateKeys for a marker must return the ids in sorted order for the
    // equality to hold.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(core.enumerateKeys(0, "core marker"), ids);
    EXPECT_EQ(core.enumerateKeys(0, "another marker"), std::vector<std::string>{});

    // Labels are the token's, as pkcs11-tool reads them.
    EXPECT_EQ(core.getKeyLabel(0, ids[0]), "");
    // A UTF-8 Cyrillic label must reach the token unchanged, and pkcs11-tool prints it as written.
    core.setKeyLabel(0, ids[0], "Подпись 1");
    EXPECT_EQ(core.getKeyLabel(0, ids[0]), "Подпись 1");
    EXPECT_NE(pkcs11Tool(std::string("-O --type privkey --login --pin ") + p11test::kUserPin)
                  .find("label:      Подпись 1"),
              std::string::npos);

    // Deleting takes both halves of the pair.
    core.deleteKeyPair(0, ids[0]);
    const std::string left = pkcs11Tool(std::string("-O --login --pin ") + p11test::kUserPin);
    // The listing covers every object, so the missing ID shows that the whole pair is gone, while
    // ids[1] must remain.
    EXPECT_EQ(left.find("ID:         " + boost::erase_all_copy(ids[0], ":")), std::string::npos)
        << left;
    EXPECT_NE(left.find("ID:         " + boost::erase_all_copy(ids[1], ":")), std::string::npos);
    EXPECT_EQ(core.enumerateKeys(0, "core marker").size(), ids.size() - 1);
    // Once the key is deleted, asking for its label gives KeyNotFound.
    EXPECT_EQ(codeOf([&] { core.getKeyLabel(0, ids[0]); }), KeyNotFoundException::kCode);
}

namespace {

// A UTF-8 subject whose organization contains a comma, an extended usage given only as an OID, and
// two policies.
const char kRsaNamesConfig[] = R"([req]
distinguished_name = dn
prompt = no
utf8 = yes
string_mask = utf8only
x509_extensions = ext
[dn]
CN = Иван Петров
O = ООО Ромашка, филиал
C = RU
[ext]
keyUsage = digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment
extendedKeyUsage = clientAuth, emailProtection, 1.2.3.4.5
certificatePolicies = 1.2.643.100.113.1, 1.2.3.99
)";

// keyUsage is marked critical here; its values must still come out in the page's order, checked at
// 585.
const char kRsaAuthorityConfig[] = R"([req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = Authority
OU = Certificates
[ext]
keyUsage = critical, keyCertSign, cRLSign
)";

// The three usages checked for order at 586.
const char kRsaAgreementConfig[] = R"([req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = Agreement
[ext]
keyUsage = keyAgreement, encipherOnly, decipherOnly
)";

// No extensions at all, so openssl must report none and the core must report none.
const char kBareConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = bare
)";

// subjectSignTool is a UTF8String "Инструмент".
const char kGostTemplate[] = R"(cn = "ГОСТ тест"
organization = "Org, Inc."
serial = 1
activation_date = "2001-01-01 00:00:00 UTC"
expiration_date = "2030-01-01 00:00:00 UTC"
signing_key
tls_www_client
email_protection_key
key_purpose_oid = 1.2.3.4.5
policy1 = 1.2.643.100.113.1
policy2 = 2.5.29.32.0
add_extension = "1.2.643.100.111 0x0c14d098d0bdd181d182d180d183d0bcd0b5d0bdd182"
)";

// 10000000000 is 0x2540BE400, which openssl prints as the bytes 02:54:0B:E4:00, the serial checked
// at 597.
const char kGostAuthorityTemplate[] = R"(cn = "Удостоверяющий центр"
serial = 10000000000
ca
cert_signing_key
crl_signing_key
)";

// openssl's key usage names and the page's.
const std::map<std::string, std::string>& keyUsageNames() {
    // at() is used on this map, so a usage name that openssl prints but the map lacks throws and
    // fails the test.
    static const std::map<std::string, std::string> names = {
        {"Digital Signature", "digitalSignature"},
        {"Non Repudiation", "nonRepudiation"},
        {"Key Encipherment", "keyEncipherment"},
        {"Data Encipherment", "dataEncipherment"},
        {"Key Agreement", "keyAgreement"},
        {"Certificate Sign", "keyCertSign"},
        {"CRL Sign", "cRLSign"},
        {"Encipher Only", "encipherOnly"},
        {"Decipher Only", "decipherOnly"}};
    return names;
}

// An object openssl names by its long name (or leaves as digits), by the short name this
// process's OpenSSL knows it under.
std::string shortName(const std::string& printed) {
    // OBJ_txt2nid accepts long names, short names and dotted OIDs. Text it does not know gives
    // NID_undef and is kept as printed, so 1.2.3.4.5 stays as digits, while "TLS Web Client
    // Authentication" becomes clientAuth.
    const int nid = OBJ_txt2nid(printed.c_str());
    return nid != NID_undef ? OBJ_nid2sn(nid) : printed;
}

// The fields as `openssl x509 -noout -subject -issuer -serial -dates -ext ...` prints them.
CertFields opensslFields(const std::string& file) {
    // sep_multiline puts each name part on its own indented line under "subject=" or "issuer=".
    // lname uses long attribute names, and iso_8601 prints dates like "2001-01-01 00:00:00Z".
    const std::string output =
        coretest::runCommand(
            "openssl x509 -in '" + file +
                "' -noout -subject -issuer -serial -dates -ext "
                "keyUsage,extendedKeyUsage,certificatePolicies -nameopt utf8,sep_multiline,lname "
                "-dateopt iso_8601 2>/dev/null",
            false)
            .output;
    CertFields fields;
    std::istringstream lines(output);
    std::string line;
    // names points at the subject or issuer list while its indented lines follow, and extension
    // names the block whose indented values are being read; an unindented line resets both.
    std::vector<std::map<std::string, std::string>>* names = nullptr;
    std::string extension;
    // Takes what follows the first '='. Without one, npos + 1 wraps to 0 and the whole text is
    // returned.
    const auto after = [](const std::string& text) { return text.substr(text.find('=') + 1); };
    const auto isoTime = [](std::string text) {  // "2001-01-01 00:00:00Z"
        // Turns "2001-01-01 00:00:00Z" into "2001-01-01T00:00:00Z"; the text must be longer than
        // 10 characters.
        text[10] = 'T';
        return text;
    };
    while (std::getline(lines, line)) {
        // openssl indents name parts and extension values by four spaces, and that indent is what
        // separates them from headings.
        const bool indented = line.rfind("    ", 0) == 0;
        const std::string text = boost::trim_copy(line);
        if (!indented) {
            names = nullptr;
            extension.clear();
            if (text == "subject=") {
                names = &fields.subject;
            } else if (text == "issuer=") {
                names = &fields.issuer;
            } else if (text.rfind("serial=", 0) == 0) {
                // Splits the hex into pairs joined by colons, so "0A2FF1" becomes "0A:2F:F1". An
                // odd count would leave a single digit at the end.
                const std::string hex = after(text);
                for (size_t at = 0; at < hex.size(); at += 2) {
                    fields.serialNumber += (at == 0 ? "" : ":") + hex.substr(at, 2);
                }
            } else if (text.rfind("notBefore=", 0) == 0) {
                fields.validNotBefore = isoTime(after(text));
            } else if (text.rfind("notAfter=", 0) == 0) {
                fields.validNotAfter = isoTime(after(text));
            } else if (text.rfind("X509v3 Key Usage:", 0) == 0) {
                extension = "keyUsage";
            } else if (text.rfind("X509v3 Extended Key Usage:", 0) == 0) {
                extension = "extKeyUsage";
            } else if (text.rfind("X509v3 Certificate Policies:", 0) == 0) {
                extension = "certificatePolicies";
            }
        } else if (names != nullptr) {
            const size_t equals = text.find('=');
            // Splits at the first '=', so a value that itself contains '=' or a comma stays whole.
            names->push_back({{"rdn", text.substr(0, equals)}, {"value", text.substr(equals + 1)}});
        } else if (extension == "certificatePolicies") {
            // Policy lines read "Policy: <name>", so the part after the first space is mapped to
            // its short name.
            fields.extensions[extension].push_back(shortName(text.substr(text.find(' ') + 1)));
        } else if (!extension.empty()) {
            std::vector<std::string> items;
            // Values arrive as one comma-separated line. keyUsage names go through the table, and
            // the other extensions go through shortName.
            boost::split(items, text, boost::is_any_of(","));
            for (std::string& item : items) {
                boost::trim(item);
                fields.extensions[extension].push_back(
                    extension == "keyUsage" ? keyUsageNames().at(item) : shortName(item));
            }
        }
    }
    return fields;
}

}  // namespace

TEST_F(CoreTokenTest, CertificateFieldsAgreeWithOpenssl) {
    coretest::writeText(m_dir + "/names.cnf", kRsaNamesConfig);
    coretest::writeText(m_dir + "/authority.cnf", kRsaAuthorityConfig);
    coretest::writeText(m_dir + "/agreement.cnf", kRsaAgreementConfig);
    coretest::writeText(m_dir + "/bare.cnf", kBareConfig);
    coretest::writeText(m_dir + "/gost.tmpl", kGostTemplate);
    coretest::writeText(m_dir + "/gost-ca.tmpl", kGostAuthorityTemplate);
    // Each sample overwrites the same unencrypted rsa.key, and only the certificate file differs
    // between samples.
    const std::string rsa = "openssl req -x509 -newkey rsa:1024 -nodes -keyout rsa.key ";
    const struct {
        const char* name;
        std::string make;  // run in the folder, writes <name>.pem
        const char* subjectSignTool;
        size_t extensionCount;  // openssl's, so that an unread dump cannot pass
    } samples[] = {
        {"rsa-names", rsa + "-config names.cnf -out rsa-names.pem -set_serial 0xA2FF1 -days 20000",
         "", 3},
        {"rsa-authority", rsa + "-config authority.cnf -out rsa-authority.pem -days 30", "", 1},
        {"rsa-agreement",
         rsa + "-config agreement.cnf -out rsa-agreement.pem -set_serial 0x80 -days 1", "", 1},
        {"rsa-bare", rsa + "-config bare.cnf -out rsa-bare.pem -set_serial 7 -days 1", "", 0},
        {"gost-256",
         "certtool --generate-privkey --key-type=gost12-256 --outfile g256.key && "
         "certtool --generate-self-signed --load-privkey g256.key --template gost.tmpl "
         "--outfile gost-256.pem",
         "Инструмент", 3},
        {"gost-512",
         "certtool --generate-privkey --key-type=gost12-512 --outfile g512.key && "
         "certtool --generate-self-signed --load-privkey g512.key --template gost-ca.tmpl "
         "--outfile gost-512.pem",
         "", 1},
    };
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.name);
        // Runs inside m_dir so the relative output names land beside the configs and templates.
        const auto made = coretest::runCommand("cd '" + m_dir + "' && " + sample.make);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string file = m_dir + "/" + sample.name + ".pem";
        const CertFields expected = opensslFields(file);
        const CertFields fields = m_core->parseCertificateFromString(coretest::readText(file));
        EXPECT_EQ(expected.extensions.size(), sample.extensionCount);
        // Guards against openssl printing nothing, which would leave both sides empty and equal.
        EXPECT_FALSE(expected.subject.empty() || expected.serialNumber.empty() ||
                     expected.validNotAfter.empty());
        EXPECT_EQ(fields.subject, expected.subject);
        EXPECT_EQ(fields.issuer, expected.issuer);
        EXPECT_EQ(fields.serialNumber, expected.serialNumber);
        EXPECT_EQ(fields.validNotBefore, expected.validNotBefore);
        EXPECT_EQ(fields.validNotAfter, expected.validNotAfter);
        // openssl's view has no subjectSignTool, so it is added for samples that carry it; the map
        // must then match exactly, with no extra extension from the core.
        std::map<std::string, std::vector<std::string>> extensions = expected.extensions;
        if (*sample.subjectSignTool != '\0') {
            extensions["subjectSignTool"] = {sample.subjectSignTool};
        }
        EXPECT_EQ(fields.extensions, extensions);
        EXPECT_NE(fields.text.find("Certificate:"), std::string::npos);
    }
    // Empty input is refused as a bad parameter.
    EXPECT_EQ(codeOf([&] { m_core->parseCertificateFromString(""); }), BadParamsException::kCode);
    // The page's names in the page's order, whatever openssl calls them.
    const auto keyUsageOf = [&](const char* name) {
        return m_core->parseCertificateFromString(coretest::readText(m_dir + "/" + name + ".pem"))
            .extensions["keyUsage"];
    };
    EXPECT_EQ(keyUsageOf("rsa-authority"), (std::vector<std::string>{"keyCertSign", "cRLSign"}));
    EXPECT_EQ(keyUsageOf("rsa-agreement"),
              (std::vector<std::string>{"keyAgreement", "encipherOnly", "decipherOnly"}));

    // A token certificate reads the same without a login; its label and deletion need one.
    const std::string pem = coretest::readText(m_dir + "/gost-512.pem");
    m_core->login(0, p11test::kUserPin);
    // Importing needs the login, but the enumerating, parsing and reading calls that follow run
    // logged out. The 2 here is the same value given to enumerateCertificates.
    const std::string handle = m_core->importCertificate(0, pem, 2);
    m_core->logout(0);
    EXPECT_EQ(m_core->enumerateCertificates(0, 2), std::vector<std::string>{handle});
    const CertFields onToken = m_core->parseCertificate(0, handle);
    EXPECT_EQ(onToken.subject, m_core->parseCertificateFromString(pem).subject);
    EXPECT_EQ(onToken.serialNumber, "02:54:0B:E4:00");
    EXPECT_EQ((m_core->getCertificateInfo<CertificateBase::SERIAL_NUMBER, std::string>(0, handle)),
              "02:54:0B:E4:00");
    // The stored certificate must come back as exactly the PEM that openssl x509 writes for the
    // same file.
    EXPECT_EQ(m_core->getCertificate(0, handle),
              coretest::runCommand("openssl x509 -in '" + m_dir + "/gost-512.pem'", false).output);
    // Reading the label and deleting both need a login, unlike parsing.
    EXPECT_EQ(codeOf([&] { m_core->getCertLabel(0, handle); }), NotLoggedInException::kCode);
    EXPECT_EQ(codeOf([&] { m_core->deleteCertificate(0, handle); }), NotLoggedInException::kCode);
    m_core->login(0, p11test::kUserPin);
    m_core->setCertLabel(0, handle, "Центр");
    EXPECT_EQ(m_core->getCertLabel(0, handle), "Центр");
    // pkcs11-tool lists the certificate and its new label without logging in.
    EXPECT_NE(pkcs11Tool("-O --type cert").find("label:      Центр"), std::string::npos);
    m_core->deleteCertificate(0, handle);
    EXPECT_EQ(m_core->enumerateCertificates(0, 2), std::vector<std::string>{});
    // A deleted certificate's handle gives CertificateNotFound.
    EXPECT_EQ(codeOf([&] { m_core->getCertificate(0, handle); }),
              CertificateNotFoundException::kCode);
}

TEST_F(CoreTokenTest, BinaryFilesAndTheirLimits) {
    m_core->login(0, p11test::kUserPin);
    // With a 300-byte name, 32768 - 300 bytes of content fill the limit exactly, and one more name
    // byte goes past it by one.
    const std::string longName(300, 'n');
    const struct {
        std::string name;
        size_t size;
        bool isPrivate;
        int code;
    } rows[] = {
        {"", 1, false, BfEmptyNameException::kCode},
        {"a", 32767, false, 0},  // name and contents together at most 32768 bytes
        {"b", 32768, false, 187},
        {longName, 32768 - 300, true, 0},
        {longName + "x", 32768 - 300, true, 187},
        {"a", 1, false, 188},  // the same name
        {"a", 1, true, 188},   // whatever the privacy
        {"empty", 0, false, 0},
    };
    for (const auto& row : rows) {
        // Only the first 10 characters go into the trace, so the 300-character name does not flood
        // it.
        SCOPED_TRACE(row.name.substr(0, 10) + " " + std::to_string(row.size));
        EXPECT_EQ(codeOf([&] {
                      // The return value must be the name. When the call throws, this EXPECT is
                      // skipped and only the reported code is compared.
                      EXPECT_EQ(m_core->createBinaryFile(0, row.name,
                                                         std::vector<unsigned char>(row.size, 0x42),
                                                         row.isPrivate),
                                row.name);
                  }),
                  row.code);
    }
    // 250 public files at most (the private one does not count).
    for (int file = 2; file < 250; ++file) {
        // "a" and "empty" are the only public files left from the rows, and f2 to f249 add 248
        // more, making 250.
        m_core->createBinaryFile(0, "f" + std::to_string(file), {1}, false);
    }
    // The 251st public file is refused with 190.
    EXPECT_EQ(codeOf([&] { m_core->createBinaryFile(0, "one too many", {1}, false); }), 190);
    m_core->createBinaryFile(0, "private", {1}, true);
    // 250 public files plus the private long-named one and "private" make 252.
    EXPECT_EQ(m_core->enumerateBinaryFiles(0).size(), 252u);

    // pkcs11-tool reads what the core wrote; reading and listing need no login.
    pkcs11Tool(std::string("--login --pin ") + p11test::kUserPin +
               " --read-object --type data --label a --output-file '" + m_dir + "/a.bin'");
    // The other process reads back all 32767 bytes of "a" that the core wrote.
    EXPECT_TRUE(coretest::readBytes(m_dir + "/a.bin") == std::vector<unsigned char>(32767, 0x42));
    const BinaryFileInfo info = m_core->getBinaryFileInfo(0, longName);
    EXPECT_EQ(info.name, longName);
    EXPECT_TRUE(info.isPrivate);
    m_core->logout(0);
    // A public file can be read while logged out.
    EXPECT_TRUE(m_core->readBinaryFile(0, "a") == std::vector<unsigned char>(32767, 0x42));
    EXPECT_FALSE(m_core->getBinaryFileInfo(0, "empty").isPrivate);
    EXPECT_EQ(codeOf([&] { m_core->getBinaryFileInfo(0, "missing"); }), BfNotFoundException::kCode);
    // Slot 5 was never enumerated, yet the empty name is what gets reported.
    EXPECT_EQ(codeOf([&] { m_core->getBinaryFileInfo(5, ""); }), BfEmptyNameException::kCode);
    EXPECT_EQ(codeOf([&] { m_core->deleteBinaryFile(0, "a"); }), NotLoggedInException::kCode);
    m_core->login(0, p11test::kUserPin);
    m_core->deleteBinaryFile(0, "a");
    EXPECT_EQ(codeOf([&] { m_core->readBinaryFile(0, "a"); }), BfNotFoundException::kCode);
    // Deleting "a" left 249 public files, so a new one fits under the limit again.
    EXPECT_EQ(m_core->createBinaryFile(0, "one more", {1}, false), "one more");
}
