// Certificates and private keys read from the software token, checked with pkcs11-tool and the
// openssl command line; the key's failure paths on the mock.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <boost/algorithm/string.hpp>

#include <cstring>

#include "Certificate.h"
#include "Exception.h"
#include "Libp11Implementation.h"
#include "support/MockCrypto.h"
#include "MockLibp11.h"
#include "PrivateKey.h"
#include "support/gost_keygen_params.h"
#include "support/softtoken_fixture.h"
#include "support/test_util.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;

namespace {

// The same bytes as the "--id 01ab" given to the utility and as the "01:ab" text that id()
// returns.
const unsigned char kId[] = {0x01, 0xAB};

}  // namespace

// m_crypto is a NiceMock, so calls without expectations pass silently. useRealLibrary makes its
// libp11() hand out the real singleton, which each test releases at its end.
class CoreTokenObjectsTest : public p11test::SoftTokenTest {
protected:
    void useRealLibrary() {
        ON_CALL(m_crypto, libp11()).WillByDefault(Return(Libp11Implementation::instance()));
    }

    ::testing::NiceMock<MockCrypto> m_crypto;
};

// The handle must equal openssl's SHA-1 fingerprint after the '=', trimmed and lowercased. For
// example, "=AB:CD…\n" becomes "ab:cd…".
TEST_F(CoreTokenObjectsTest, TokenCertificateIsTheSameCertificateAndRelabels) {
    const std::string pem = m_dir + "/user.pem";
    util("gen-gost --slot 0 --pin " + std::string(p11test::kUserPin) +
         " --type 2012-256 --id 01ab --label sign --cert 'Test user' --cert-out '" + pem + "'");
    load();
    loginUser();
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(PKCS11_enum_certs(m_slot->token, &certs, &count), 0);
    ASSERT_EQ(count, 1u);
    // The category is checked to be non-negative before the cast, so a negative value cannot wrap
    // to a huge unsigned one.
    ASSERT_GE(certs[0].category, 0);
    const Certificate fromToken(&certs[0], static_cast<unsigned long>(certs[0].category));

    const std::string fingerprint =
        p11test::run("openssl x509 -noout -fingerprint -sha1 -in '" + pem + "'");
    EXPECT_EQ(
        fromToken.handle(),
        boost::to_lower_copy(boost::trim_copy(fingerprint.substr(fingerprint.find('=') + 1))));
    // A certificate built from the PEM text gives the same handle as the one read from the token.
    EXPECT_EQ(fromToken.handle(), Certificate(coretest::readText(pem), 0).handle());
    EXPECT_EQ(fromToken.id(), std::vector<unsigned char>(kId, kId + 2));
    EXPECT_EQ(fromToken.label(), "sign");
    EXPECT_EQ(fromToken.subjectSignTool(), "");

    Certificate relabelled(&certs[0], static_cast<unsigned long>(certs[0].category));
    // The new label is written to the token. After unload, pkcs11-tool in a separate process lists
    // it.
    relabelled.setLabel(Libp11Implementation::instance(), "relabelled");
    EXPECT_EQ(relabelled.label(), "relabelled");
    unload();
    EXPECT_NE(tool("-O --type cert").find("label:      relabelled"), std::string::npos);
    // Frees the singleton that instance() created above.
    Libp11Implementation::release();
}

// Generates a GOST key with id kId, label "dated" and a start date, plus an RSA exchange key
// labelled "plain". Both are then read through PrivateKey with the real library.
TEST_F(CoreTokenObjectsTest, PrivateKeyDatesPermissionsLabelAndKey) {
    useRealLibrary();
    load();
    loginUser();
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(PKCS11_enum_keys(m_slot->token, &keys, &count), 0);
    auto params =
        p11test::gostParams(CKK_GOSTR3410, p11test::kCryptoProA, sizeof p11test::kCryptoProA,
                            p11test::kHash12_256, sizeof p11test::kHash12_256, "dated");
    params.id = kId;
    params.idLen = sizeof kId;
    // The start date is eight ASCII digits, year, month and day, with no terminator.
    std::memcpy(params.startDate.value, "20240101", 8);
    ASSERT_EQ(PKCS11_generate_gost_key(m_slot->token, &params), 0);
    auto rsaParams =
        p11test::gostParams(0, nullptr, 0, nullptr, 0, "plain", PKCS11_KEYGEN_FLAG_EXCHANGE);
    ASSERT_EQ(PKCS11_generate_rsa_key(m_slot->token, 2048, &rsaParams), 0);

    PKCS11_KEY* dated = PKCS11_find_key_by_id(m_slot->token, kId, sizeof kId);
    ASSERT_NE(dated, nullptr);
    PrivateKey key(&m_crypto, dated);
    EXPECT_EQ(key.id(), "01:ab");
    EXPECT_EQ(key.label(), "dated");
    const PrivateKeyBase::KeyUsagePeriod period = key.getUsagePeriod();
    ASSERT_TRUE(period.start);
    // The start date comes back as seconds since the epoch at the start of that day. No end date
    // was set, so end is empty.
    EXPECT_EQ(*period.start, 1704067200);
    EXPECT_FALSE(period.end);
    EXPECT_EQ(key.pkcs11Key(), dated);

    PKCS11_KEY* plainRecord =
        PKCS11_find_key_by_id(m_slot->token, reinterpret_cast<const unsigned char*>("plain"), 5);
    ASSERT_NE(plainRecord, nullptr);
    const PrivateKey plain(&m_crypto, plainRecord);
    EXPECT_FALSE(plain.getUsagePeriod().start);
    EXPECT_FALSE(plain.getUsagePeriod().end);
    EXPECT_NE(plain.getEvpPkey(), nullptr);  // an RSA key needs no GOST engine

    // Permissions as pkcs11-tool reads them from the token.
    const std::string listing =
        tool("--login --pin " + std::string(p11test::kUserPin) + " -O --type privkey");
    // For each key, the code finds its label line in the listing and then the next Usage line.
    // derive and decrypt must appear there exactly when getAttributeBool reports them.
    for (const PrivateKey* each : {static_cast<const PrivateKey*>(&key), &plain}) {
        const size_t at = listing.find("label:      " + each->label() + "\n");
        ASSERT_NE(at, std::string::npos) << listing;
        const size_t usage = listing.find("Usage:", at);
        const std::string line = listing.substr(usage, listing.find('\n', usage) - usage);
        EXPECT_EQ(each->getAttributeBool(PrivateKeyBase::DERIVE),
                  line.find("derive") != std::string::npos)
            << each->label() << ": " << line;
        EXPECT_EQ(each->getAttributeBool(PrivateKeyBase::DECRYPT),
                  line.find("decrypt") != std::string::npos)
            << each->label() << ": " << line;
    }

    key.setLabel("renamed");
    EXPECT_EQ(key.label(), "renamed");
    // A date no calendar has is refused by the token and leaves the key's as it was (how the
    // core reads one an older token holds: PrivateKeyMockTest).
    EXPECT_NE(PKCS11_set_key_attr_value(dated, CKA_START_DATE, "20241301", 8), 0);
    ERR_clear_error();
    EXPECT_EQ(key.getUsagePeriod().start, period.start);
    unload();
    EXPECT_NE(tool("--login --pin " + std::string(p11test::kUserPin) + " -O --type privkey")
                  .find("label:      renamed"),
              std::string::npos);
    Libp11Implementation::release();
}

namespace {

// Fills the attribute buffer with the given bytes, as a token answers.
auto answerWith(const std::string& bytes) {
    // Copies the bytes into the caller's buffer, sets the length and reports success. An empty
    // string answers with length 0, which the checks below read as no end date.
    return [bytes](PKCS11_KEY*, CK_ATTRIBUTE_TYPE, void* value, size_t* length) {
        std::memcpy(value, bytes.data(), bytes.size());
        *length = bytes.size();
        return 0;
    };
}

}  // namespace

// A null record throws BadParamsException. A zeroed record gives an empty id and label, and an
// attribute value outside the enum throws InternalErrorException.
TEST(PrivateKeyMockTest, RefusalsAndDates) {
    MockLibp11 p11;
    ::testing::NiceMock<MockCrypto> crypto;
    ON_CALL(crypto, libp11()).WillByDefault(Return(&p11));
    EXPECT_THROW(PrivateKey(&crypto, nullptr), BadParamsException);

    PKCS11_key_st record{};
    PrivateKey key(&crypto, &record);
    EXPECT_EQ(key.id(), "");
    EXPECT_EQ(key.label(), "");
    EXPECT_THROW(key.getAttributeBool(static_cast<PrivateKeyBase::Attribute>(7)),
                 InternalErrorException);

    // A failed bool read throws InternalErrorException. A failed date read, key fetch or label
    // write throws OpensslException.
    EXPECT_CALL(p11, PKCS11_get_key_attr_value(&record, CKA_DECRYPT, _, _)).WillOnce(Return(-1));
    EXPECT_THROW(key.getAttributeBool(PrivateKeyBase::DECRYPT), InternalErrorException);
    EXPECT_CALL(p11, PKCS11_get_key_attr_value(&record, CKA_START_DATE, _, _)).WillOnce(Return(-1));
    EXPECT_THROW(key.getUsagePeriod(), OpensslException);
    EXPECT_CALL(p11, PKCS11_get_private_key(&record)).WillOnce(Return(nullptr));
    EXPECT_THROW(key.getEvpPkey(), OpensslException);
    // "abc" is written with length 4, so the terminator is counted.
    EXPECT_CALL(p11, PKCS11_set_key_attr_value(&record, CKA_LABEL, _, 4)).WillOnce(Return(-1));
    EXPECT_THROW(key.setLabel("abc"), OpensslException);

    // A start date one day after the epoch gives 86400. An impossible month or day, non-digit
    // separators and year 0001 throw PrivateKeyUsagePeriodValueInvalidException.
    const struct {
        const char* start;
        int64_t seconds;  // -1: refused with 198
    } dates[] = {
        {"19700102", 86400}, {"20240101", 1704067200}, {"20241301", -1},
        {"20240230", -1},    {"2024+1+1", -1},         {"00010101", -1},
    };
    for (const auto& date : dates) {
        EXPECT_CALL(p11, PKCS11_get_key_attr_value(&record, CKA_START_DATE, _, _))
            .WillOnce(answerWith(date.start));
        // WillRepeatedly also allows zero calls, for the refused dates that throw before the end
        // date is read.
        EXPECT_CALL(p11, PKCS11_get_key_attr_value(&record, CKA_END_DATE, _, _))
            .WillRepeatedly(answerWith(""));
        if (date.seconds < 0) {
            EXPECT_THROW(key.getUsagePeriod(), PrivateKeyUsagePeriodValueInvalidException)
                << date.start;
        } else {
            const auto period = key.getUsagePeriod();
            EXPECT_EQ(period.start.value_or(-1), date.seconds) << date.start;
            EXPECT_FALSE(period.end);
        }
    }
    const unsigned char id[] = {0x01, 0xAB};
    // With id bytes set, id() gives lowercase hex pairs joined by colons.
    record.id = const_cast<unsigned char*>(id);
    record.id_len = 2;
    EXPECT_EQ(PrivateKey(&crypto, &record).id(), "01:ab");
}
