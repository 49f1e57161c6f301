// The core's operation frame over a mock context and device: the order of checks, lookup and
// login check, the marks, the shared helper tables, and that operations of many threads never
// overlap while the store operations stay outside the lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "Exception.h"
#include "support/MockCrypto.h"
#include "MockLibp11.h"
#include "QuorvexCore.h"
#include "err.h"
#include "support/openssl_setup.h"
#include "support/test_util.h"
#include "error_probe.h"

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Throw;

namespace {

using coretest::codeOf;
using coretest::commentOf;

using Device = Pkcs11DeviceBase;

// A key of a given OpenSSL type over a real EVP_PKEY of that type where one is easy to make.
class FakeKey : public PrivateKeyBase {
public:
    // For EVP_PKEY_RSA this builds a real 1024-bit RSA key. For any other type it makes an empty
    // EVP_PKEY and only sets its type, so the core sees the type but the key has no key material.
    explicit FakeKey(int type) : m_type(type) {
        m_key = type == EVP_PKEY_RSA ? EVP_RSA_gen(1024) : EVP_PKEY_new();
        if (type != EVP_PKEY_RSA) {
            EVP_PKEY_set_type(m_key, type);
        }
    }
    // Each FakeKey owns its EVP_PKEY and frees it here.
    ~FakeKey() override { EVP_PKEY_free(m_key); }
    std::string label() const override { return "label"; }
    std::string id() const override { return "01"; }
    bool getAttributeBool(Attribute) const override { return true; }
    KeyUsagePeriod getUsagePeriod() const override { return {}; }
    void setLabel(const std::string&) override {}
    // Returns the owned pointer without taking a reference, so callers must not free it.
    EVP_PKEY* getEvpPkey() const override { return m_key; }
    // There is no libp11 key behind this fake, so code that asks for one gets null.
    PKCS11_key_st* pkcs11Key() const override { return nullptr; }

private:
    int m_type;
    EVP_PKEY* m_key;
};

}  // namespace

// m_core is declared after the mocks, so they already exist when it is built over the context.
class CoreFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test before any mock is configured if OpenSSL cannot be prepared.
        ASSERT_TRUE(coretest::prepareOpenssl());
        ON_CALL(m_crypto, libp11()).WillByDefault(Return(&m_libp11));
        // Slot 7 is the one known device. The "_" lets any mark through, so lookups with or
        // without a mark reach the same mock.
        ON_CALL(m_crypto, device(7, _)).WillByDefault(Return(&m_device));
        // Slot 3 always fails its lookup. That is how the tests tell checks made before the lookup
        // from checks made after it.
        ON_CALL(m_crypto, device(3, _)).WillByDefault(Throw(DeviceNotFoundException()));
        ON_CALL(m_device, isLoggedIn()).WillByDefault(Return(false));
        // "S7" is the serial that becomes the mark after a login, as the expectations on device(7,
        // "S7") below show.
        ON_CALL(m_device, serialNumber()).WillByDefault(Return("S7"));
    }

    NiceMock<MockLibp11> m_libp11;
    NiceMock<MockCrypto> m_crypto;
    NiceMock<MockDevice> m_device;
    QuorvexCore m_core{&m_crypto};
};

// Every row calls slot 3, whose lookup throws. Rows that still get their own code, such as 2 or
// 186, failed a check that runs before the lookup. Rows expecting 3 got as far as the failed
// lookup.
TEST_F(CoreFrameTest, ChecksWithoutADeviceComeBeforeTheLookup) {
    // Device 3 is unknown: each of these fails on its own check first.
    const struct {
        const char* name;
        std::function<void(QuorvexCore&)> call;
        int code;
    } rows[] = {
        {"journal", [](QuorvexCore& c) { c.journal(3, ""); }, 2},
        {"key algorithm",
         [](QuorvexCore& c) {
             c.getKeyInfo<PrivateKeyBase::ALGORITHM, Device::PublicKeyAlgorithm>(3, "");
         },
         2},
        {"key spec",
         [](QuorvexCore& c) { c.getKeyInfo<PrivateKeyBase::SPEC, Device::KeySpec>(3, ""); }, 2},
        {"usage period",
         [](QuorvexCore& c) {
             c.getKeyInfo<PrivateKeyBase::USAGE_PERIOD, PrivateKeyBase::KeyUsagePeriod>(3, "");
         },
         2},
        {"public key", [](QuorvexCore& c) { c.getPublicKeyValue(3, "", {}); }, 2},
        {"key by certificate", [](QuorvexCore& c) { c.getKeyByCertificate(3, ""); }, 2},
        {"certificate", [](QuorvexCore& c) { c.getCertificate(3, ""); }, 2},
        {"serial",
         [](QuorvexCore& c) {
             c.getCertificateInfo<CertificateBase::SERIAL_NUMBER, std::string>(3, "");
         },
         2},
        {"parse", [](QuorvexCore& c) { c.parseCertificate(3, ""); }, 2},
        {"parse text", [](QuorvexCore& c) { c.parseCertificateFromString(""); }, 2},
        {"binary file info", [](QuorvexCore& c) { c.getBinaryFileInfo(3, ""); }, 186},
        // Everything else needs the device first.
        {"login", [](QuorvexCore& c) { c.login(3, ""); }, 3},
        {"logout", [](QuorvexCore& c) { c.logout(3); }, 3},
        {"read file", [](QuorvexCore& c) { c.readBinaryFile(3, ""); }, 3},
        {"delete file", [](QuorvexCore& c) { c.deleteBinaryFile(3, ""); }, 3},
        {"key label", [](QuorvexCore& c) { c.getKeyLabel(3, ""); }, 3},
        {"format", [](QuorvexCore& c) { c.formatToken(3, {}); }, 3},
        {"generate",
         [](QuorvexCore& c) {
             c.generateKeyPair(3, boost::none, "", {}, Device::PUBLIC_KEY_ALGORITHM_RSA, 0, {}, {});
         },
         3},
        {"info", [](QuorvexCore& c) { c.getDeviceInfo<Device::SERIAL, std::string>(3); }, 3},
    };
    // All rows share one core. The row name goes into the failure message, so a mismatch points at
    // the operation.
    for (const auto& row : rows) {
        EXPECT_EQ(codeOf([&] { row.call(m_core); }), row.code) << row.name;
    }
}

TEST_F(CoreFrameTest, LoginChecksAndRefusals) {
    const struct {
        const char* name;
        bool loggedIn;
        std::function<void(QuorvexCore&)> call;
        int code;
    } rows[] = {
        {"login twice", true, [](QuorvexCore& c) { c.login(7, "1"); }, 93},
        {"logout when out", false, [](QuorvexCore& c) { c.logout(7); }, 19},
        {"init when in", true, [](QuorvexCore& c) { c.initPin(7, "a", "u"); }, 93},
        {"unblock when in", true, [](QuorvexCore& c) { c.unblockUserPin(7, "a"); }, 93},
        {"save when out", false, [](QuorvexCore& c) { c.savePin(7); }, 19},
        {"journal when out", false, [](QuorvexCore& c) { c.journal(7, "01"); }, 19},
        {"keys when out", false, [](QuorvexCore& c) { c.enumerateKeys(7, ""); }, 19},
        {"cert label when out", false, [](QuorvexCore& c) { c.getCertLabel(7, "x"); }, 19},
        {"delete cert when out", false, [](QuorvexCore& c) { c.deleteCertificate(7, "x"); }, 19},
        {"create file when out", false,
         [](QuorvexCore& c) { c.createBinaryFile(7, "f", {}, false); }, 19},
    };
    // Expectations are reset for each row, and the login state comes from the row. The device's
    // own login, initPin and unblockUserPin must never run, so the core refuses before it touches
    // the token.
    for (const auto& row : rows) {
        EXPECT_CALL(m_device, isLoggedIn()).WillRepeatedly(Return(row.loggedIn));
        EXPECT_CALL(m_device, login(_)).Times(0);
        EXPECT_CALL(m_device, initPin(_, _)).Times(0);
        EXPECT_CALL(m_device, unblockUserPin(_)).Times(0);
        EXPECT_EQ(codeOf([&] { row.call(m_core); }), row.code) << row.name;
        ::testing::Mock::VerifyAndClearExpectations(&m_device);
    }
    // The refusals of login and logout carry no source record.
    EXPECT_CALL(m_device, isLoggedIn()).WillRepeatedly(Return(true));
    // FAIL() is reached only if login returns normally. The catch checks both the exception type
    // and that no boost::throw_line was attached.
    try {
        m_core.login(7, "1");
        FAIL();
    } catch (const AlreadyLoggedInException& e) {
        EXPECT_EQ(boost::get_error_info<boost::throw_line>(e), nullptr);
    }
}

TEST_F(CoreFrameTest, MarksFollowLoginLogoutAndALostSession) {
    // Each lookup of slot 7 appends whether it carried a non-empty mark. This records the order of
    // marked and unmarked lookups across calls.
    std::vector<bool> marks;
    EXPECT_CALL(m_crypto, device(7, _))
        .WillRepeatedly(Invoke([&](unsigned long, const std::string& mark) {
            marks.push_back(!mark.empty());
            return &m_device;
        }));
    bool loggedIn = false;
    ON_CALL(m_device, isLoggedIn()).WillByDefault(Invoke([&] { return loggedIn; }));
    ON_CALL(m_device, login(_)).WillByDefault(Invoke([&](const std::string&) { loggedIn = true; }));

    m_core.getDeviceInfo<Device::LABEL, std::string>(7);  // no mark yet
    m_core.login(7, "1111");                              // the lookup still has none
    m_core.getDeviceInfo<Device::LABEL, std::string>(7);  // marked now
    m_core.logout(7);                                     // looks up with it, then drops it
    m_core.getDeviceInfo<Device::LABEL, std::string>(7);
    // Trace of the five lookups: the first getDeviceInfo and login's own lookup are unmarked. The
    // next getDeviceInfo and logout's lookup carry the mark. After logout the mark is gone.
    EXPECT_EQ(marks, (std::vector<bool>{false, false, true, true, false}));

    // A lookup that finds the PIN changed drops the mark; other failures keep it.
    marks.clear();
    loggedIn = false;
    m_core.login(7, "1111");
    // After login the mark is the serial "S7". This one-shot expectation takes precedence over the
    // recording one until it is used, then retires so later lookups fall back.
    EXPECT_CALL(m_crypto, device(7, "S7"))
        .WillOnce(Throw(KeyNotFoundException()))
        .RetiresOnSaturation();
    // A key-not-found failure on the marked lookup gives 20 and keeps the mark, since the next
    // lookup is again expected with "S7". The pin-changed failure after it gives 8 and clears the
    // mark, as the expectation on an empty mark then shows.
    EXPECT_EQ(codeOf([&] { m_core.getDeviceInfo<Device::LABEL, std::string>(7); }), 20);
    EXPECT_CALL(m_crypto, device(7, "S7"))
        .WillOnce(Throw(PinChangedException()))
        .RetiresOnSaturation();
    EXPECT_EQ(codeOf([&] { m_core.getDeviceInfo<Device::LABEL, std::string>(7); }), 8);
    EXPECT_CALL(m_crypto, device(7, "")).WillOnce(Return(&m_device)).RetiresOnSaturation();
    m_core.getDeviceInfo<Device::LABEL, std::string>(7);

    // A member that gives a PIN of its own goes on without the mark the change ended.
    const std::function<void()> ownPins[] = {
        [&] { m_core.login(7, "2222"); },     [&] { m_core.changePin(7, "2222", "3333"); },
        [&] { m_core.initPin(7, "a", "u"); }, [&] { m_core.unblockUserPin(7, "a"); },
        [&] { m_core.formatToken(7, {}); },
    };
    // For each member the loop does four things. It logs in to set the mark, then marks the device
    // logged out so nothing is refused as already logged in. It makes the marked lookup report a
    // PIN change, and lets the unmarked retry succeed. The member must then finish with code 0.
    for (const auto& call : ownPins) {
        loggedIn = false;
        m_core.login(7, "1111");
        loggedIn = false;
        EXPECT_CALL(m_crypto, device(7, "S7"))
            .WillOnce(Throw(PinChangedException()))
            .RetiresOnSaturation();
        EXPECT_CALL(m_crypto, device(7, "")).WillOnce(Return(&m_device)).RetiresOnSaturation();
        EXPECT_EQ(codeOf(call), 0);
        ::testing::Mock::VerifyAndClearExpectations(&m_crypto);
        // Puts back slot 7's default answer for any mark before the next member runs.
        ON_CALL(m_crypto, device(7, _)).WillByDefault(Return(&m_device));
    }

    loggedIn = false;
    m_core.login(7, "1111");
    EXPECT_CALL(m_crypto, device(7, "S7"))
        .WillOnce(Throw(InvalidSessionException()))
        .RetiresOnSaturation();
    // An invalid session on the marked lookup gives 9 and also ends the mark: the next lookup is
    // expected with an empty one.
    EXPECT_EQ(codeOf([&] { m_core.getDeviceInfo<Device::LABEL, std::string>(7); }), 9);
    EXPECT_CALL(m_crypto, device(7, "")).WillOnce(Return(&m_device)).RetiresOnSaturation();
    m_core.getDeviceInfo<Device::LABEL, std::string>(7);

    // removePin drops the mark only when there was a PIN to remove.
    ::testing::Mock::VerifyAndClearExpectations(&m_crypto);
    marks.clear();
    EXPECT_CALL(m_crypto, device(7, _))
        .WillRepeatedly(Invoke([&](unsigned long, const std::string& mark) {
            marks.push_back(!mark.empty());
            return &m_device;
        }));
    loggedIn = false;
    m_core.login(7, "1111");
    // The first removePin removes nothing and keeps the mark; the second removes a PIN and drops
    // it. Login's unmarked lookup and the final unmarked getDeviceInfo complete the order false,
    // true, true, false.
    EXPECT_CALL(m_device, removePin()).WillOnce(Return(false)).WillOnce(Return(true));
    EXPECT_FALSE(m_core.removePin(7));
    EXPECT_TRUE(m_core.removePin(7));
    m_core.getDeviceInfo<Device::LABEL, std::string>(7);
    EXPECT_EQ(marks, (std::vector<bool>{false, true, true, false}));
}

// A mark is made for the token the page logged in to (its serial number): it ends when the slot
// holds another token, even one that later gives way to the first again, and when the token
// refuses the page's PIN as it is saved.
TEST_F(CoreFrameTest, AMarkBelongsToItsTokenAndEndsWithARefusedSave) {
    // This test records the full mark string. The serial the device reports can change between
    // lookups, as when the slot holds another token.
    std::vector<std::string> marks;
    std::string serial = "S7";
    bool loggedIn = false;
    ON_CALL(m_crypto, device(7, _))
        .WillByDefault(Invoke([&](unsigned long, const std::string& mark) {
            marks.push_back(mark);
            return &m_device;
        }));
    ON_CALL(m_device, serialNumber()).WillByDefault(Invoke([&] { return serial; }));
    ON_CALL(m_device, isLoggedIn()).WillByDefault(Invoke([&] { return loggedIn; }));
    ON_CALL(m_device, login(_)).WillByDefault(Invoke([&](const std::string&) { loggedIn = true; }));
    const auto lookUp = [&] { m_core.getDeviceInfo<Device::LABEL, std::string>(7); };

    m_core.login(7, "1111");
    lookUp();
    serial = "S8";
    lookUp();
    serial = "S7";
    lookUp();
    // Trace: login looks up unmarked, then "S7" while the serial matches. The lookup after the
    // serial became "S8" still carries "S7" but ends the mark. So the last lookup has no mark,
    // although the serial is "S7" again.
    EXPECT_EQ(marks, (std::vector<std::string>{"", "S7", "S7", ""}));

    // Each save failure is paired with its expected code and whether the mark survives. The two
    // OpenSSL errors packed with the libp11 library code end it; the cache failure keeps it.
    const struct {
        const char* name;
        std::function<void()> refusal;
        int code;
        bool markKept;
    } saves[] = {
        {"PIN refused", [] { throw OpensslException(ERR_PACK(ERR_libp11_lib(), 0, 0xA0)); }, 17,
         false},
        {"PIN locked", [] { throw OpensslException(ERR_PACK(ERR_libp11_lib(), 0, 0xA4)); }, 18,
         false},
        {"no cache", [] { throw CannotSavePinInCacheException(); }, 90, true},
    };
    // Each round logs in again so a mark exists. savePin's own lookup carries "S7" in every row,
    // and the lookUp after it shows whether the refusal ended the mark.
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        loggedIn = false;
        m_core.login(7, "1111");
        marks.clear();
        EXPECT_CALL(m_device, savePin()).WillOnce(Invoke(save.refusal)).RetiresOnSaturation();
        EXPECT_EQ(codeOf([&] { m_core.savePin(7); }), save.code);
        lookUp();
        EXPECT_EQ(marks, (std::vector<std::string>{"S7", save.markKept ? "S7" : ""}));
    }
}

TEST_F(CoreFrameTest, UnsupportedAlgorithmIsRefusedBeforeTheLoginCheck) {
    Device::Mechanisms mechanisms;
    // Only these two algorithms are flagged as signing mechanisms, so 2012-512 falls outside the
    // set.
    mechanisms.signSupported =
        Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001 | Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256;
    ON_CALL(m_device, mechanisms()).WillByDefault(Return(mechanisms));
    const auto generate = [&](Device::PublicKeyAlgorithm algorithm) {
        return [=] { m_core.generateKeyPair(7, boost::none, "", {}, algorithm, 1024, {}, {}); };
    };
    // 2012-512 is refused with 28 while logged out, so the algorithm check comes before the login
    // check. 2012-256 passes it and then meets the login check with 19.
    EXPECT_EQ(codeOf(generate(Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512)), 28);
    EXPECT_EQ(codeOf(generate(Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256)), 19);
    EXPECT_CALL(m_device, isLoggedIn()).WillRepeatedly(Return(true));
    // The string "marker" and the size 512 must reach the device unchanged. The id the device
    // returns is the core's result.
    EXPECT_CALL(m_device, generateKeyPair(_, "marker", _,
                                          Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, _, _))
        .WillOnce(Return("0a:0b"));
    EXPECT_EQ(m_core.generateKeyPair(7, std::string("A"), "marker", {},
                                     Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512, {}, {}),
              "0a:0b");
}

TEST_F(CoreFrameTest, JournalSignsOnlyWithGostKeysAndNotAnEmptyJournal) {
    EXPECT_CALL(m_device, isLoggedIn()).WillRepeatedly(Return(true));
    // Each FakeKey carries only the OpenSSL key type, which is all the journal checks look at.
    const auto keyOf = [](int type) { return boost::make_shared<FakeKey>(type); };

    // An RSA key is refused with 29 before the journal is read, since journal() must not be
    // called.
    EXPECT_CALL(m_device, key(std::string("01"))).WillOnce(Return(keyOf(EVP_PKEY_RSA)));
    EXPECT_CALL(m_device, journal()).Times(0);
    EXPECT_EQ(codeOf([&] { m_core.journal(7, "01"); }), 29);
    ::testing::Mock::VerifyAndClearExpectations(&m_device);

    EXPECT_CALL(m_device, isLoggedIn()).WillRepeatedly(Return(true));
    EXPECT_CALL(m_device, key(std::string("01")))
        .WillOnce(Return(keyOf(NID_id_GostR3410_2012_256)));
    // A GOST 2012-256 key with an empty journal gives an empty Journal with no signature, and no
    // digest is computed.
    EXPECT_CALL(m_device, journal()).WillOnce(Return(std::vector<unsigned char>{}));
    EXPECT_CALL(m_device, digest(_, _, _, _)).Times(0);
    const Journal empty = m_core.journal(7, "01");
    EXPECT_TRUE(empty.journal.empty() && empty.signature.empty());
    ::testing::Mock::VerifyAndClearExpectations(&m_device);

    // Another key type: refused once there is a journal to sign.
    EXPECT_CALL(m_device, isLoggedIn()).WillRepeatedly(Return(true));
    // An EC key gets past the first refusal, so the journal is read. The refusal with 29 comes
    // only once the journal holds data.
    EXPECT_CALL(m_device, key(std::string("01"))).WillOnce(Return(keyOf(EVP_PKEY_EC)));
    EXPECT_CALL(m_device, journal()).WillOnce(Return(std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(codeOf([&] { m_core.journal(7, "01"); }), 29);
}

TEST_F(CoreFrameTest, SerialAsTenDecimalDigits) {
    const struct {
        const char* serial;
        const char* shown;
    } rows[] = {
        {"1A2B", "0000006699"},
        {"2540BE400", "10000000000"},
        {"0", "0000000000"},
        {"00000000002540be3ff", "9999999999"},
        {"FFFFFFFFFFFFFFFF", "18446744073709551615"},
    };
    // Each hex serial is read as a number and printed in decimal, zero-padded to at least ten
    // digits. For example, 0x1A2B is 6699, shown as 0000006699. 0x2540BE400 is 10000000000,
    // already eleven digits, so it gets no padding. Leading zeros and lower-case hex are accepted,
    // and 0xFFFFFFFFFFFFFFFF prints in full as 18446744073709551615.
    for (const auto& row : rows) {
        EXPECT_CALL(m_device, serialNumber()).WillOnce(Return(row.serial));
        EXPECT_EQ((m_core.getDeviceInfo<Device::SERIAL, std::string>(7)), row.shown) << row.serial;
    }
}

TEST_F(CoreFrameTest, VendorModelNameOnlyWhereTheFeaturesSayIt) {
    Device::Features features;
    // Default Features does not claim a vendor model name, and the core refuses with 28.
    EXPECT_CALL(m_device, features()).WillOnce(Return(features));
    EXPECT_EQ(codeOf([&] { m_core.getDeviceInfo<Device::VENDOR_MODEL_NAME, std::string>(7); }), 28);
    features.vendorModelName = true;
    EXPECT_CALL(m_device, features()).WillOnce(Return(features));
    EXPECT_CALL(m_device, vendorModelName()).WillOnce(Return("ONYX 3"));
    EXPECT_EQ((m_core.getDeviceInfo<Device::VENDOR_MODEL_NAME, std::string>(7)), "ONYX 3");
}

TEST_F(CoreFrameTest, FormatReadsItsOptionsAndKeepsTheLabel) {
    // With no options the current label is read and passed back, so formatting keeps it, and both
    // PINs are empty.
    EXPECT_CALL(m_device, label()).WillOnce(Return("Current"));
    EXPECT_CALL(m_device, format(tv::SecureString(), tv::SecureString(), "Current"));
    // This expectation covers both formatToken calls in the test.
    EXPECT_CALL(m_crypto, enumerateDevices()).Times(2);  // each format reads the token afresh
    m_core.formatToken(7, {});
    // An explicit label, even an empty one, means the current label is not read. The PINs come
    // from adminPin and newUserPin, and the unknown option is ignored.
    EXPECT_CALL(m_device, label()).Times(0);
    EXPECT_CALL(m_device, format(tv::SecureString(std::string("87654321")),
                                 tv::SecureString(std::string("11112222")), ""));
    m_core.formatToken(
        7, {{"adminPin", "87654321"}, {"newUserPin", "11112222"}, {"label", ""}, {"unknown", "x"}});
}

TEST_F(CoreFrameTest, BinaryFileInfoByName) {
    // "b" is found by exact name together with its private flag. A name absent from the set gives
    // 184.
    EXPECT_CALL(m_device, enumerateBinaryFiles())
        .WillRepeatedly(Return(std::set<BinaryFileInfo>{{"a", false}, {"b", true}}));
    const BinaryFileInfo b = m_core.getBinaryFileInfo(7, "b");
    EXPECT_EQ(b.name, "b");
    EXPECT_TRUE(b.isPrivate);
    EXPECT_EQ(codeOf([&] { m_core.getBinaryFileInfo(7, "c"); }), 184);
}

TEST_F(CoreFrameTest, StoreOperationsNeedAStoreTypeAndNoLock) {
    // With no options the store type is missing and refused with 2. The key is matched by case, so
    // "storetype" counts as missing, and 3 is not an accepted type.
    EXPECT_EQ(codeOf([&] { m_core.enumerateStoreCertificates({}); }), 2);
    EXPECT_EQ(commentOf([&] {
                  m_core.getStoreCertificate("x", {{"storetype", 0}});
              }),
              "No system store type");
    EXPECT_EQ(commentOf([&] {
                  m_core.enumerateStoreCertificates({{"storeType", 3}});
              }),
              "Wrong system store type");

    // The store directory, selected through TV_CERT_STORE_DIR, holds only an empty MY folder, so
    // the listing below is expected to be empty.
    const std::string dir = coretest::makeTestFolder("core-stores");
    coretest::run("mkdir -p '" + dir + "/MY'");
    setenv("TV_CERT_STORE_DIR", dir.c_str(), 1);
    // Held by another operation: the store is still read.
    const boost::mutex::scoped_lock held(m_crypto);
    auto listed = std::async(std::launch::async, [&] {
        return m_core.enumerateStoreCertificates({{"storeType", 0}});
    });
    ASSERT_EQ(listed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(listed.get().empty());
    unsetenv("TV_CERT_STORE_DIR");
    coretest::run("rm -rf '" + dir + "'");
}

TEST_F(CoreFrameTest, OperationsOfManyThreadsNeverOverlap) {
    // inside counts hooks running at the same moment, most keeps the highest count seen, and calls
    // counts every entry.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    const auto enter = [&] {
        const int now = ++inside;
        int seen = most.load();
        // Raises most to now unless it already is at least now. On failure compare_exchange_weak
        // reloads seen, and a spurious failure just retries.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++calls;
        // The pause keeps each hook busy long enough that two overlapping operations would be
        // caught.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
    };
    // Every device and context call the operations make passes through enter. Any overlap between
    // threads therefore pushes inside above 1.
    ON_CALL(m_device, label()).WillByDefault(Invoke([&] {
        enter();
        return std::string("label");
    }));
    ON_CALL(m_device, isLoggedIn()).WillByDefault(Invoke([&] {
        enter();
        return true;
    }));
    ON_CALL(m_device, enumerateKeys(_)).WillByDefault(Invoke([&](const std::string&) {
        enter();
        return std::vector<std::string>{};
    }));
    ON_CALL(m_crypto, enumerateDevices()).WillByDefault(Invoke([&] {
        enter();
        return std::vector<unsigned long>{7};
    }));

    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value so each thread has its own offset into the rotation; everything
        // else is shared by reference.
        threads.emplace_back([&, t] {
            // Each thread its own core, as each page has; all share the one context.
            QuorvexCore core(&m_crypto);
            for (int round = 0; round < kRounds; ++round) {
                // (t + round) % 3 rotates the three operations, so the threads run a mix of them
                // at any time. For example, thread 1 in round 0 takes enumerateKeys.
                switch ((t + round) % 3) {
                    case 0:
                        core.getDeviceInfo<Device::LABEL, std::string>(7);
                        break;
                    case 1:
                        core.enumerateKeys(7, "");
                        break;
                    default:
                        core.enumerateDevices();
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each operation passes at least one hook, so 8 threads times 40 rounds give at least 320
    // entries. most staying at 1 means no two hooks ever ran together.
    EXPECT_GE(calls.load(), kThreads * kRounds);
    EXPECT_EQ(most.load(), 1);
}

TEST(CoreHelpersTest, PageNumbersAndTheirOpensslCounterparts) {
    // Accepted page values come back unchanged as enum values. The next loop shows that 0, 3, 5,
    // 128 and -1 are refused with one comment.
    for (int value : {1, 2, 4, 8, 16, 32, 48, 64}) {
        EXPECT_EQ(static_cast<int>(hashTypeFromInt(value)), value);
    }
    for (int value : {0, 3, 5, 128, -1}) {
        EXPECT_EQ(commentOf([=] { hashTypeFromInt(value); }), "Wrong hash algorithm") << value;
    }
    for (int value : {4, 8, 16, 32}) {
        // The cipher conversion keeps these four values and refuses 0, 1, 2 and 64.
        EXPECT_EQ(static_cast<int>(cipherAlgFromInt(value)), value);
    }
    for (int value : {0, 1, 2, 64}) {
        EXPECT_EQ(commentOf([=] { cipherAlgFromInt(value); }), "Wrong cipher algorithm") << value;
    }
    const struct {
        int hash;
        int nid;
    } digests[] = {{1, NID_id_GostR3411_94},
                   {2, NID_id_GostR3411_2012_256},
                   {4, NID_id_GostR3411_2012_512},
                   {8, NID_md5},
                   {16, NID_sha1},
                   {32, NID_sha256},
                   {48, NID_sha384},
                   {64, NID_sha512}};
    // Each page hash value maps to one OpenSSL digest NID; the value 3 is refused with 31.
    for (const auto& digest : digests) {
        EXPECT_EQ(opensslHashAlgorithm(static_cast<Device::HashAlgorithm>(digest.hash)),
                  digest.nid);
    }
    EXPECT_EQ(codeOf([] { opensslHashAlgorithm(static_cast<Device::HashAlgorithm>(3)); }), 31);

    const struct {
        int keyType;
        int hash;
        const char* outcome;  // the NID's short name, or the comment
    } byKey[] = {
        {811, 1, "md_gost94"},
        {811, 2, "Wrong hash algorithm"},
        {979, 2, "md_gost12_256"},
        {979, 4, "Wrong hash algorithm"},
        {980, 4, "md_gost12_512"},
        {6, 32, "SHA256"},
        {6, 8, "MD5"},
        {6, 1, "Wrong hash algorithm"},
        {408, 32, "Wrong key type"},
    };
    // A valid pair yields a NID whose short name is compared. A refusal is caught as
    // BadParamsException and its comment compared instead, so one table covers both outcomes. A
    // hash that does not fit the key type gives "Wrong hash algorithm"; an unknown key type gives
    // "Wrong key type".
    for (const auto& row : byKey) {
        std::string outcome;
        try {
            outcome = OBJ_nid2sn(opensslHashAlgorithmByKeyType(
                row.keyType, static_cast<Device::HashAlgorithm>(row.hash)));
        } catch (const BadParamsException& e) {
            outcome = *boost::get_error_info<tag_comment>(e);
        }
        EXPECT_EQ(outcome, row.outcome) << row.keyType << " " << row.hash;
    }

    // The AES values map to the CBC ciphers; GOST 28147 is refused with 2.
    EXPECT_EQ(opensslCipher(Device::CIPHER_ALGORITHM_AES128), EVP_aes_128_cbc());
    EXPECT_EQ(opensslCipher(Device::CIPHER_ALGORITHM_AES256), EVP_aes_256_cbc());
    EXPECT_EQ(codeOf([] { opensslCipher(Device::CIPHER_ALGORITHM_GOST28147); }), 2);

    // The option's own value wins when the key is present. Keys match by case, so "A" does not
    // match "a" and the default is returned.
    EXPECT_TRUE(optionValue({{"a", true}}, "a", false));
    EXPECT_FALSE(optionValue({{"a", false}}, "a", true));
    EXPECT_TRUE(optionValue({{"A", false}}, "a", true));
}

TEST(CoreHelpersTest, PublicKeyAlgorithmOfAnRsaKeyBySize) {
    ASSERT_TRUE(coretest::prepareOpenssl());
    NiceMock<MockLibp11> libp11;
    NiceMock<MockCrypto> crypto;
    ON_CALL(crypto, libp11()).WillByDefault(Return(&libp11));
    // One RSA key serves every row, since only the size reported by the mocked libp11 changes.
    const auto rsa = boost::make_shared<FakeKey>(EVP_PKEY_RSA);
    const struct {
        int bytes;
        int value;  // 0: refused
    } sizes[] = {{64, 256},   {96, 512},    {128, 1024},  {160, 2048}, {192, 4096},
                 {224, 8192}, {256, 16384}, {512, 32768}, {384, 0},    {0, 0}};
    for (const auto& size : sizes) {
        // The byte size returned by PKCS11_get_key_size selects the value. 384 and 0 are refused
        // with 2, so value keeps its initial 0.
        EXPECT_CALL(libp11, PKCS11_get_key_size(_)).WillOnce(Return(size.bytes));
        int value = 0;
        const int code = codeOf([&] { value = getPublicKeyAlgorithmFromKey(rsa, &crypto); });
        EXPECT_EQ(value, size.value) << size.bytes;
        EXPECT_EQ(code, size.value == 0 ? 2 : 0) << size.bytes;
    }
    // A null key and an EC key are both refused with 2.
    EXPECT_EQ(codeOf([&] { getPublicKeyAlgorithmFromKey(nullptr, &crypto); }), 2);
    EXPECT_EQ(codeOf([&] {
                  getPublicKeyAlgorithmFromKey(boost::make_shared<FakeKey>(EVP_PKEY_EC), &crypto);
              }),
              2);
}
