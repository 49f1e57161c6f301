// A device over the software token: its information against the token's own settings, key
// generation, certificate import, binary files, token digests and formatting, judged by
// pkcs11-tool, PyKCS11, rhash and the openssl command line.
#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <boost/exception/get_error_info.hpp>

#include <functional>
#include <memory>
#include <regex>

#include "Certificate.h"
#include "Crypto.h"
#include "EmptyPinCache.h"
#include "Exception.h"
#include "Hex.h"
#include "Libp11Implementation.h"
#include "Pkcs11DeviceBase.h"
#include "support/softtoken_fixture.h"
#include "support/test_util.h"
#include "error_probe.h"

namespace {

using coretest::codeOf;
using coretest::commentOf;

using Device = Pkcs11DeviceBase;

// Each test takes a device and then judges it through tools outside the plug-in. kDay pushes a
// period bound one day past a limit: -kDay is a start one day before time zero, and 253402214400 +
// kDay is an end one day past that value.
constexpr int64_t kDay = 86400;
constexpr int64_t k2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int64_t k2030 = 1893456000;  // 2030-01-01 00:00:00 UTC

}  // namespace

// Each test gets a software token from SoftTokenTest, the plug-in's module variable pointed at it,
// and a device for slot 0 opened before the test body runs.
class DeviceObjectsTest : public p11test::SoftTokenTest {
protected:
    // The base SetUp runs first because it makes the token under m_dir; the variable is set before
    // openDevice builds the Crypto that works over the module.
    void SetUp() override {
        p11test::SoftTokenTest::SetUp();
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        openDevice();
    }

    // The Crypto is destroyed first, so the device and its session are gone before the variable is
    // cleared and the base class takes the token down.
    void TearDown() override {
        m_crypto.reset();
        unsetenv("TVPLUGIN_PKCS11_MODULE");
        p11test::SoftTokenTest::TearDown();
    }

    // The old Crypto is destroyed before a new one is made, so the two never hold the token
    // together. Tests call this again after pkcs11-tool, the util tool or sed changed the token,
    // so the new device reads it anew. Exactly one slot, 0, must be listed.
    void openDevice() {
        m_crypto.reset();
        m_crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), &m_pinCache, "/");
        ASSERT_EQ(m_crypto->enumerateDevices(), std::vector<unsigned long>{0});
        m_device = m_crypto->device(0, "");
    }

    // The token's objects as PyKCS11 lists them (tests/p11_objects.py), one line each.
    std::vector<std::string> objects(const std::string& pin = p11test::kUserPin) {
        // The script gets the module, slot 0 and the PIN, and prints one object per line. Each
        // call runs it again, so the result shows the token as it is at that moment.
        const std::string output =
            p11test::run("/usr/bin/python3 " TV_P11_OBJECTS " " TV_SOFTTOKEN_MODULE " 0 " + pin);
        std::vector<std::string> lines;
        // token_compress_on merges runs of newlines, but a trailing newline still leaves an empty
        // element at the end, which the next line removes.
        boost::split(lines, output, boost::is_any_of("\n"), boost::token_compress_on);
        lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
        return lines;
    }

    // rfind with position 0 tests only whether the line starts with the prefix. Taking the first
    // match and returning an empty string when nothing matches makes a missing object fail the
    // comparison, not the test run.
    std::string objectLine(const std::string& prefix) {
        for (const std::string& line : objects()) {
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
        }
        return "";
    }

    EmptyPinCache m_pinCache;
    std::unique_ptr<Crypto> m_crypto;
    // Owned by m_crypto and replaced at each openDevice; it must not be used after m_crypto is
    // reset.
    Device* m_device = nullptr;
};

TEST_F(DeviceObjectsTest, InformationAgreesWithTheTokensOwnSettings) {
    EXPECT_EQ(m_device->label(), "Lib test");
    EXPECT_EQ(m_device->model(), "Tavinel ONYX");
    EXPECT_EQ(m_device->deviceType(), 1);
    EXPECT_EQ(m_device->readerName(), "Tavinel software reader 0");
    EXPECT_EQ(m_device->formats(), 1);
    EXPECT_EQ(m_device->vendorModelName(), "Tavinel ONYX (software)");
    EXPECT_EQ(m_device->speed(), 3u);  // type 1, hardware 1.0: the general class
    EXPECT_FALSE(m_device->fkn());
    EXPECT_TRUE(m_device->isGostVkoSupported());
    EXPECT_GT(m_device->freeMemory(), 0u);

    const Device::Features features = m_device->features();
    EXPECT_TRUE(features.journal);
    EXPECT_FALSE(features.flashDrive || features.confirmation || features.rtc || features.sm ||
                 features.externalAuth || features.customPin);
    EXPECT_EQ(features.interfaces, 1u);
    EXPECT_EQ(features.bio, 0u);
    EXPECT_EQ(features.smType, 4u);  // smMode 0
    EXPECT_TRUE(features.vendorModelName);

    Device::Pins pins = m_device->pins();
    EXPECT_FALSE(pins.isPinCached);
    EXPECT_TRUE(pins.isPinDefault);
    EXPECT_TRUE(pins.isAdminPinDefault);
    EXPECT_TRUE(pins.canUserChangeUserPin);
    EXPECT_TRUE(pins.canAdminChangeUserPin);
    EXPECT_EQ(pins.retriesLeft, 10u);
    // The retry count falling from 10 to 9 shows that the wrong PIN reached the token and was not
    // refused by the plug-in first.
    EXPECT_EQ(codeOf([&] { m_device->login("00000000"); }), 17);
    pins = m_device->pins();
    EXPECT_EQ(pins.retriesLeft, 9u);
    m_device->changePin(p11test::kUserPin, "11223344");
    EXPECT_FALSE(m_device->pins().isPinDefault);

    // GOST signatures and key agreement of all three sizes and RSA, plus what the plug-in
    // computes in software.
    const Device::Mechanisms mechanisms = m_device->mechanisms();
    // Each field is masked to the bits under test, so further bits the token also reports do not
    // fail the check.
    EXPECT_EQ(mechanisms.signSupported & 0xF, 0xFu);
    EXPECT_EQ(mechanisms.signSupported & Device::PUBLIC_KEY_ALGORITHM_RSA_2048,
              uint32_t{Device::PUBLIC_KEY_ALGORITHM_RSA_2048});
    EXPECT_EQ(mechanisms.keyExchangeSupported & 0x7, 0x7u);
    EXPECT_EQ(mechanisms.cipherSupported & 0x1C, 0x1Cu);
    EXPECT_EQ(mechanisms.hashSupported & 0x7F, 0x7Fu);
    EXPECT_EQ(mechanisms.hashHardware & 0x7, 0x7u);
}

// Each row rewrites the model in the token's JSON and reopens the device. The Crypto is reset
// before sed, so no session is open while the file changes. The empty model must give 0, as
// "Tavinel ONYX 2" does.
TEST_F(DeviceObjectsTest, ModelTextsGiveTheirDeviceTypes) {
    const struct {
        const char* model;
        int type;
    } rows[] = {{"Tavinel ONYX SC", 4}, {"Tavinel Lumen", 2}, {"Tavinel ONYX 2", 0}, {"", 0}};
    for (const auto& row : rows) {
        m_crypto.reset();
        p11test::run("sed -i 's/\"model\": \"[^\"]*\"/\"model\": \"" + std::string(row.model) +
                     "\"/' '" + m_dir + "/tokens/slot-0/token.json'");
        openDevice();
        EXPECT_EQ(m_device->deviceType(), row.type) << row.model;
    }
}

// The script's line for a key shows derive=1 only for a GOST exchange key and decrypt=1 only for
// an RSA exchange key. For example, the GOST 2001 exchange row expects derive=1 decrypt=0, and the
// RSA row expects derive=0 decrypt=1. start and end are empty where the row gives no bound.
TEST_F(DeviceObjectsTest, GeneratesKeyPairsTheTokenReportsAsAsked) {
    m_device->login(p11test::kUserPin);
    const struct {
        Device::PublicKeyAlgorithm algorithm;
        const char* paramSet;
        int size;
        bool exchange;
        boost::optional<int64_t> start;
        boost::optional<int64_t> end;
        const char* startText;
        const char* endText;
    } rows[] = {
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, "A", 512, true, k2024, k2030, "20240101",
         "20300101"},
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
         "TC26-A",
         512,
         true,
         k2024,
         {},
         "20240101",
         ""},
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
         "XB",
         512,
         false,
         {},
         k2030,
         "",
         "20300101"},
        {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 1024, false, {}, {}, "", ""},
        {Device::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 1024, true, {}, {}, "", ""},
    };
    std::vector<std::string> made;
    for (const auto& row : rows) {
        const boost::optional<std::string> paramSet =
            row.paramSet != nullptr ? boost::optional<std::string>(row.paramSet) : boost::none;
        const std::string id = m_device->generateKeyPair(
            paramSet, "page marker", {}, row.algorithm, row.size, {{"isExchange", row.exchange}},
            PrivateKeyBase::KeyUsagePeriod{row.start, row.end});
        // 20 bytes as two hex digits each is 40 characters, and 19 ":" separators between them
        // make 59.
        ASSERT_EQ(id.size(), 59u) << id;  // 20 bytes as ":"-joined pairs
        made.push_back(id);
        // The script and pkcs11-tool print ids without separators, so the colons are dropped
        // before matching.
        const std::string hex = boost::erase_all_copy(id, ":");
        const bool gost = row.algorithm != Device::PUBLIC_KEY_ALGORITHM_RSA;
        EXPECT_EQ(objectLine("key id=" + hex),
                  "key id=" + hex + " subject=page marker start=" + row.startText +
                      " end=" + row.endText + " derive=" + (gost && row.exchange ? "1" : "0") +
                      " decrypt=" + (!gost && row.exchange ? "1" : "0"))
            << row.paramSet;
        // pkcs11-tool's listing of objects after a login is a second judge: it must show the same
        // id.
        EXPECT_NE(
            tool("-O --login --pin " + std::string(p11test::kUserPin)).find("ID:         " + hex),
            std::string::npos);
    }
    // A key of its own with a given id, outside the marker.
    const std::vector<unsigned char> givenId = {0x0A, 0x0B};
    // A given id comes back as lower-case ":"-joined pairs. The empty marker keeps this key out of
    // the "page marker" listing below.
    EXPECT_EQ(m_device->generateKeyPair(std::string("B"), "", givenId,
                                        Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {}, {}),
              "0a:0b");
    // Both lists are compared after sorting, so enumerateKeys is expected to return its ids in
    // that order. An empty marker lists every key, including the given-id one.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(m_device->enumerateKeys("page marker"), made);
    EXPECT_EQ(m_device->enumerateKeys("other marker"), std::vector<std::string>{});
    made.push_back("0a:0b");
    std::sort(made.begin(), made.end());
    EXPECT_EQ(m_device->enumerateKeys(""), made);

    // Builds a deferred call for codeOf to run. The inner lambda captures by value, so flags,
    // period and id stay alive after generate returns.
    const auto generate = [&](Device::PublicKeyAlgorithm algorithm, const char* paramSet, int size,
                              std::map<std::string, bool> flags,
                              PrivateKeyBase::KeyUsagePeriod period,
                              std::vector<unsigned char> id = {}) {
        return [=] {
            m_device->generateKeyPair(
                paramSet != nullptr ? boost::optional<std::string>(paramSet) : boost::none, "m", id,
                algorithm, size, flags, period);
        };
    };
    const auto gost2001 = Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
    const auto gost512 = Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
    // A parameter set of another algorithm family, or one unknown for the size, is refused as bad
    // parameters. The wrong size for GOST 2012-512 is refused with its own comment text.
    EXPECT_EQ(codeOf(generate(gost2001, "TC26-A", 512, {}, {})), BadParamsException::kCode);
    EXPECT_EQ(codeOf(generate(gost512, "C", 1024, {}, {})), BadParamsException::kCode);
    EXPECT_EQ(commentOf(generate(gost512, "A", 512, {}, {})), "Wrong signature size");
    // givenId already names the key made above, so a second key with it fails. The journal flag
    // alone gives 200, while journal with isExchange false gives 0.
    EXPECT_EQ(codeOf(generate(gost2001, "A", 512, {}, {}, givenId)), 21);
    EXPECT_EQ(codeOf(generate(gost2001, "A", 512, {{"journal", true}}, {})), 200);
    EXPECT_EQ(codeOf(generate(gost2001, "A", 512, {{"journal", true}, {"isExchange", false}}, {})),
              0);
    // A start equal to its end gives 198. A start one second past k2024, a start before time zero
    // and an end past the last allowed value all give 197.
    EXPECT_EQ(codeOf(generate(gost2001, "A", 512, {}, {k2024, k2024})), 198);
    EXPECT_EQ(codeOf(generate(gost2001, "A", 512, {}, {k2024 + 1, {}})), 197);
    EXPECT_EQ(codeOf(generate(gost2001, "A", 512, {}, {-kDay, {}})), 197);
    EXPECT_EQ(codeOf(generate(gost2001, "A", 512, {}, {{}, 253402214400 + kDay})), 197);
    // 16 is a value the cast gives the enum, not one the device knows, so it is refused as bad
    // parameters.
    EXPECT_EQ(codeOf(generate(static_cast<Device::PublicKeyAlgorithm>(16), nullptr, 512, {}, {})),
              BadParamsException::kCode);

    // Deleting takes both halves.
    m_device->deleteKeyPair("0a:0b");
    // Neither half of the deleted pair may appear in pkcs11-tool's listing of objects.
    EXPECT_EQ(tool("-O --login --pin " + std::string(p11test::kUserPin)).find("ID:         0a0b"),
              std::string::npos);
    // A missing id and an empty id are told apart: the first is not found, the second is bad
    // parameters.
    EXPECT_EQ(codeOf([&] { m_device->key("0a:0b"); }), KeyNotFoundException::kCode);
    EXPECT_EQ(codeOf([&] { m_device->key(""); }), BadParamsException::kCode);
}

// The RSA key is written by the util tool under id c0ffee, outside the plug-in. openDevice then
// makes a device that lists it, and the login allows the private key to be found.
TEST_F(DeviceObjectsTest, ImportsCertificatesIntoTheirCategories) {
    const std::string key = m_dir + "/rsa.key";
    const std::string own = m_dir + "/own.pem";
    const std::string other = m_dir + "/other.pem";
    p11test::run("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + key + "' -out '" + own +
                 "' -subj /CN=own -days 30");
    p11test::run("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + m_dir +
                 "/other.key' -out '" + other + "' -subj /CN=other -days 30");
    util("import-key --slot 0 --pin " + std::string(p11test::kUserPin) + " --file '" + key +
         "' --id c0ffee --label own");
    openDevice();
    m_device->login(p11test::kUserPin);

    // The user's certificate finds its key and takes its id; a stranger's becomes "other".
    Certificate ownCertificate(coretest::readText(own), 0);
    // The certificate's second argument decides its category. With 0, the own certificate finds
    // key c0ffee and is stored as category 1 under the key's id. The stranger has no key and
    // becomes category 3. With 1, a certificate must have its key, so the stranger fails. The own
    // certificate again, with 2, already exists.
    const std::string ownHandle = m_device->importCertificate(ownCertificate);
    EXPECT_EQ(ownHandle, ownCertificate.handle());
    EXPECT_EQ(objectLine("cert id=c0ffee"), "cert id=c0ffee category=1 label=Tavinel Plugin");
    Certificate userWithoutKey(coretest::readText(other), 1);
    EXPECT_EQ(codeOf([&] { m_device->importCertificate(userWithoutKey); }),
              KeyNotFoundException::kCode);
    Certificate stranger(coretest::readText(other), 0);
    m_device->importCertificate(stranger);
    Certificate again(coretest::readText(own), 2);
    EXPECT_EQ(codeOf([&] { m_device->importCertificate(again); }),
              CertificateExistsException::kCode);

    EXPECT_EQ(m_device->enumerateCertificates(1), std::vector<std::string>{ownHandle});
    EXPECT_EQ(m_device->enumerateCertificates(3), std::vector<std::string>{stranger.handle()});
    EXPECT_EQ(m_device->enumerateCertificates(2), std::vector<std::string>{});
    // The stranger has no key to lend it an id, so it is stored under a 20-byte id of its own.
    const std::vector<unsigned char> strangerId = stranger.id();
    const std::string strangerLine = objectLine(
        "cert id=" + boost::erase_all_copy(toHex(strangerId.begin(), strangerId.end()), ":"));
    EXPECT_NE(strangerLine.find(" category=3 "), std::string::npos) << strangerLine;
    EXPECT_EQ(strangerId.size(), 20u);

    // The certificate leads back to its key; the handle back to the certificate.
    const auto found = m_device->certificate(ownHandle);
    // The found certificate leads back to the imported key, and its PEM equals a fresh parse of
    // the same file.
    EXPECT_EQ(m_device->key(found)->id(), "c0:ff:ee");
    EXPECT_EQ(found->toPem(), Certificate(coretest::readText(own), 0).toPem());
    m_device->deleteCertificate(stranger.handle());
    EXPECT_EQ(codeOf([&] { m_device->certificate(stranger.handle()); }),
              CertificateNotFoundException::kCode);
    EXPECT_EQ(m_device->enumerateCertificates(3), std::vector<std::string>{});
}

TEST_F(DeviceObjectsTest, BinaryFilesAreDataObjectsOfTheApplication) {
    m_device->login(p11test::kUserPin);
    const std::vector<unsigned char> notes = {'n', 'o', 't', 'e', 0, 0xFF};
    // Each file becomes a data object labelled with its name under the application "Tavinel
    // Plugin". The third argument sets the private flag, and the size counts every byte, zeros and
    // 0xFF included.
    EXPECT_EQ(m_device->createBinaryFile("notes", notes, false), "notes");
    m_device->createBinaryFile("secret", std::vector<unsigned char>(1000, 0x5A), true);
    const std::vector<std::string> lines = objects();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "data label=notes application=Tavinel Plugin private=0 size=6"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "data label=secret application=Tavinel Plugin private=1 size=1000"),
              lines.end());
    EXPECT_EQ(m_device->readBinaryFile("notes"), notes);
    const std::set<BinaryFileInfo> files = m_device->enumerateBinaryFiles();
    // The test takes the set's first element to be "notes" and its last to be "secret".
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.begin()->name, "notes");
    EXPECT_FALSE(files.begin()->isPrivate);
    EXPECT_TRUE(files.rbegin()->isPrivate);

    // A file written by pkcs11-tool under the application counts too.
    const std::string outside = m_dir + "/outside.bin";
    coretest::writeText(outside, "from outside");
    // pkcs11-tool writes under the same application label, and reopening lists the new object, so
    // readBinaryFile finds it by label.
    tool("--login --pin " + std::string(p11test::kUserPin) + " --write-object '" + outside +
         "' --type data --label outside --application-label 'Tavinel Plugin'");
    openDevice();
    const std::vector<unsigned char> read = m_device->readBinaryFile("outside");
    EXPECT_EQ(std::string(read.begin(), read.end()), "from outside");

    const struct {
        const char* name;
        size_t size;
        int code;
    } refusals[] = {
        {"", 10, 186},        // empty name
        {"notes", 10, 188},   // same name
        {"big", 32766, 187},  // name and contents above 32768 bytes
        {"fits", 32764, 0},
    };
    // openDevice made a new device, so the PIN is given again before files are created.
    m_device->login(p11test::kUserPin);
    // The size limit counts the name with the contents. "fits" (4 bytes) plus 32764 is exactly
    // 32768 and is taken. "big" (3 bytes) plus 32766 is 32769 and gives 187.
    for (const auto& refusal : refusals) {
        EXPECT_EQ(codeOf([&] {
                      m_device->createBinaryFile(
                          refusal.name, std::vector<unsigned char>(refusal.size, 1), false);
                  }),
                  refusal.code)
            << refusal.name;
    }
    EXPECT_EQ(codeOf([&] { m_device->readBinaryFile(""); }), BfEmptyNameException::kCode);
    EXPECT_EQ(codeOf([&] { m_device->readBinaryFile("missing"); }), BfNotFoundException::kCode);
    m_device->deleteBinaryFile("notes");
    EXPECT_EQ(codeOf([&] { m_device->readBinaryFile("notes"); }), BfNotFoundException::kCode);
    // A second delete of the same name gives 184, a code of its own, while reading it gives
    // BfNotFound.
    EXPECT_EQ(codeOf([&] { m_device->deleteBinaryFile("notes"); }), 184);
    EXPECT_EQ(codeOf([&] { m_device->deleteBinaryFile(""); }), BfEmptyNameException::kCode);
}

// Every vector must come out the same whether the token or the software computes it.
TEST_F(DeviceObjectsTest, TokenDigestsEqualRhashOpensslAndTheRfcVectors) {
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    // RFC 6986 example 1 and the GOST R 34.11-94 CryptoPro-parameter examples of RFC 5831.
    const struct {
        std::string data;
        Device::HashAlgorithm hash;
        const char* expected;
    } vectors[] = {
        {m1, Device::HASH_TYPE_GOST3411_12_256,
         "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
        {m1, Device::HASH_TYPE_GOST3411_12_512,
         "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
         "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
        {"", Device::HASH_TYPE_GOST3411_94,
         "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
        {"abc", Device::HASH_TYPE_GOST3411_94,
         "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
        {"message digest", Device::HASH_TYPE_GOST3411_94,
         "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
    };
    for (const auto& vector : vectors) {
        for (const bool hardware : {false, true}) {
            const auto digest =
                m_device->digest(reinterpret_cast<const unsigned char*>(vector.data.data()),
                                 vector.data.size(), vector.hash, hardware);
            // toHex joins bytes with ":", which the expected strings lack.
            EXPECT_EQ(boost::erase_all_copy(toHex(digest.begin(), digest.end()), ":"),
                      vector.expected)
                << vector.hash << " " << vector.data;
        }
    }

    const std::string file = m_dir + "/data.bin";
    // 100000 random bytes, so the judges are compared on data no vector fixes.
    p11test::run("head -c 100000 /dev/urandom > '" + file + "'");
    const std::vector<unsigned char> data = coretest::readBytes(file);
    const struct {
        Device::HashAlgorithm hash;
        std::string judge;
    } judges[] = {
        {Device::HASH_TYPE_GOST3411_94, "rhash --gost94-cryptopro --simple"},
        {Device::HASH_TYPE_GOST3411_12_256, "rhash --gost12-256 --simple"},
        {Device::HASH_TYPE_GOST3411_12_512, "rhash --gost12-512 --simple"},
        {Device::HASH_TYPE_MD5, "openssl dgst -md5 -r"},
        {Device::HASH_TYPE_SHA1, "openssl dgst -sha1 -r"},
        {Device::HASH_TYPE_SHA256, "openssl dgst -sha256 -r"},
        {Device::HASH_TYPE_SHA384, "openssl dgst -sha384 -r"},
        {Device::HASH_TYPE_SHA512, "openssl dgst -sha512 -r"},
    };
    for (const auto& judge : judges) {
        const std::string expected = p11test::run(judge.judge + " '" + file + "'");
        const auto digest = m_device->digest(data.data(), data.size(), judge.hash, false);
        const std::string hex = boost::erase_all_copy(toHex(digest.begin(), digest.end()), ":");
        // The tools print the hex and then a space and the file name, so the prefix is compared.
        // The next check puts the first space exactly at twice the digest length, so a short
        // digest cannot pass as a prefix.
        EXPECT_EQ(hex, expected.substr(0, hex.size())) << judge.judge;
        EXPECT_EQ(digest.size() * 2, expected.find(' ')) << judge.judge;
    }
    // Without their parameters only the GOST digests run.
    EXPECT_NE(
        codeOf([&] { m_device->digest(data.data(), data.size(), Device::HASH_TYPE_SHA256, true); }),
        0);
    // 3 is a value the cast gives the enum, not one the device knows, so it is refused as bad
    // parameters, while SHA-256 in hardware gives some other failure.
    EXPECT_EQ(codeOf([&] {
                  m_device->digest(data.data(), data.size(), static_cast<Device::HashAlgorithm>(3),
                                   false);
              }),
              BadParamsException::kCode);
}

TEST_F(DeviceObjectsTest, RandomJournalAndFormatWithTheMakersDefaultPins) {
    // Two draws of 32 bytes must differ, and a draw of 0 bytes is empty, not an error.
    const std::vector<unsigned char> first = m_device->getRandom(32);
    const std::vector<unsigned char> second = m_device->getRandom(32);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(m_device->getRandom(0).empty());

    const std::vector<unsigned char> journal = m_device->journal();
    EXPECT_FALSE(journal.empty());

    // The administrator PIN authorises; an empty new user PIN becomes the maker's default.
    m_device->login(p11test::kUserPin);
    // After the format the device is logged out. The Crypto is reset before pkcs11-tool runs, so
    // the plug-in holds no session while the tool reads the token.
    m_device->format(tv::SecureString(std::string(p11test::kSoPin)), tv::SecureString(),
                     "Formatted");
    EXPECT_FALSE(m_device->isLoggedIn());
    m_crypto.reset();
    EXPECT_NE(tool("-T").find("Formatted"), std::string::npos);
    // The tool's output is discarded and the shell echoes its exit status, so only whether the
    // login succeeded is compared.
    EXPECT_EQ(p11test::run("pkcs11-tool --module " TV_SOFTTOKEN_MODULE
                           " --login --pin 40519263 -O >/dev/null; echo rc=$?"),
              "rc=0\n");

    // A token still on the maker's administrator PIN formats with both PINs empty.
    util("remove --slot 0");
    // The token is made anew with the given administrator and user PINs, and reopening gives a
    // device on it.
    util("create --slot 0 --label Fresh --so-pin 29071584 --pin 12345678");
    openDevice();
    EXPECT_EQ(codeOf([&] { m_device->format(tv::SecureString(), tv::SecureString(), "Again"); }),
              0);
    m_crypto.reset();
    EXPECT_NE(tool("-T").find("Again"), std::string::npos);
    EXPECT_EQ(p11test::run("pkcs11-tool --module " TV_SOFTTOKEN_MODULE
                           " --login --pin 40519263 -O >/dev/null; echo rc=$?"),
              "rc=0\n");
    // After the format with both PINs empty, the administrator PIN 29071584 still logs in and sets
    // a user PIN.
    EXPECT_EQ(p11test::run("pkcs11-tool --module " TV_SOFTTOKEN_MODULE
                           " --login --login-type so --so-pin 29071584 --init-pin --new-pin "
                           "12121212 >/dev/null; echo rc=$?"),
              "rc=0\n");
}
