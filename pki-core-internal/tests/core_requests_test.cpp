// The core's certificate-request and time-stamp operations over the software token: PKCS#10
// requests signed by token keys read back by certtool --crq-info and openssl req, time-stamp
// requests read by openssl ts -query, and responses of openssl ts -reply checked against them.
#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <boost/exception/get_error_info.hpp>

#include <functional>
#include <memory>

#include "Crypto.h"
#include "EmptyPinCache.h"
#include "Exception.h"
#include "Libp11Implementation.h"
#include "QuorvexCore.h"
#include "Util.h"
#include "support/loopback_tsa.h"
#include "support/softtoken_fixture.h"
#include "support/test_util.h"
#include "error_probe.h"

namespace {

using coretest::codeOf;
using coretest::commentOf;

using Device = Pkcs11DeviceBase;

constexpr int64_t k2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int64_t k2030 = 1893456000;  // 2030-01-01 00:00:00 UTC

// Substring test used for every check on command output.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

class CoreRequestsTest : public p11test::SoftTokenTest {
protected:
    void SetUp() override {
        p11test::SoftTokenTest::SetUp();
        // Set before the context is built, so the context uses the software token module.
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        // The context is built over the libp11 instance with an empty PIN cache. The core gets
        // only a raw pointer to it.
        m_crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), &m_pinCache,
                                            m_dir + "/no-plugin-here");
        m_core = std::make_unique<QuorvexCore>(m_crypto.get());
        // The software token must appear as slot 0, the only slot the tests use.
        ASSERT_EQ(m_core->enumerateDevices(), std::vector<unsigned long>{0});
    }

    void TearDown() override {
        // The core is released first because it holds a raw pointer into the context.
        m_core.reset();
        m_crypto.reset();
        unsetenv("TVPLUGIN_PKCS11_MODULE");
        p11test::SoftTokenTest::TearDown();
    }

    std::string generate(Device::PublicKeyAlgorithm algorithm, const char* paramSet, int size,
                         const PrivateKeyBase::KeyUsagePeriod& period = {}) {
        // A null paramSet becomes boost::none, which the RSA key uses. Every key is generated with
        // the string "request".
        return m_core->generateKeyPair(
            0, paramSet != nullptr ? boost::optional<std::string>(paramSet) : boost::none,
            "request", {}, algorithm, size, {}, period);
    }

    // The request written to a file and read by the command ("certtool --crq-info --infile",
    // "openssl req -noout -text -verify -in").
    std::string readBack(const std::string& pem, const std::string& command) {
        // Every call overwrites the same file, so each read-back sees only the latest PEM.
        const std::string path = m_dir + "/request.pem";
        coretest::writeText(path, pem);
        return coretest::runCommand(command + " '" + path + "'").output;
    }

    EmptyPinCache m_pinCache;
    std::unique_ptr<Crypto> m_crypto;
    std::unique_ptr<QuorvexCore> m_core;
};

TEST_F(CoreRequestsTest, GostRequestIsWhatCerttoolReads) {
    const QuorvexCore::SubjectEntries subject = {
        {{"rdn", "commonName"}, {"value", "Иван Петров"}},
        {{"rdn", "O"}, {"value", "ООО Ромашка"}},
        {{"rdn", "countryName"}},  // no value: left out
        {{"value", "no name"}},    // no name: left out
        {{"rdn", "1.2.643.3.131.1.1"}, {"value", "007707083893"}},
    };
    const QuorvexCore::RequestExtensions extensions = {
        {"keyUsage", {true, {"digitalSignature", "nonRepudiation"}}},
        {"extKeyUsage", {false, {"clientAuth", "1.2.3.4.5"}}},
        {"certificatePolicies", {false, {}}},  // empty: no extension
        {"unknownList", {false, {"x"}}},       // not a list the core knows
    };
    EXPECT_EQ(codeOf([&] {
                  m_core->createPkcs10(0, "01", {}, {}, boost::none,
                                       Device::HASH_TYPE_GOST3411_12_256, {}, {}, {});
              }),
              NotLoggedInException::kCode);  // before the subject is looked at
    m_core->login(0, p11test::kUserPin);
    // The key gets a usage period that starts at k2024 and has no end; the request must carry it
    // as the key's own.
    const std::string keyId =
        generate(Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512, {k2024, {}});
    EXPECT_EQ(commentOf([&] {
                  m_core->createPkcs10(0, keyId, {}, {}, boost::none,
                                       Device::HASH_TYPE_GOST3411_12_256, {}, {}, {});
              }),
              "empty subject array");

    // No page period: the request carries the key's own.
    const std::string pem = m_core->createPkcs10(0, keyId, subject, extensions,
                                                 std::make_pair(false, std::string("Инструмент")),
                                                 Device::HASH_TYPE_GOST3411_12_256, {}, {}, {});
    // rfind with start 0 only tests that the PEM begins with the header.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << pem;
    const std::string info = readBack(pem, "certtool --crq-info --infile");
    EXPECT_TRUE(contains(info, "Self signature: verified")) << info;
    EXPECT_TRUE(contains(info, "GOSTR341012-256")) << info;
    EXPECT_TRUE(contains(info, "CN=Иван Петров")) << info;
    EXPECT_TRUE(contains(info, "O=ООО Ромашка")) << info;
    EXPECT_FALSE(contains(info, "C=")) << info;
    EXPECT_FALSE(contains(info, "no name")) << info;
    // Each extension's critical flag reaches the request: keyUsage is critical, extKeyUsage is
    // not.
    EXPECT_TRUE(contains(info, "Key Usage (critical)")) << info;
    EXPECT_TRUE(contains(info, "Key Purpose (not critical)")) << info;
    EXPECT_TRUE(contains(info, "1.2.3.4.5")) << info;
    EXPECT_FALSE(contains(info, "Certificate Policies")) << info;

    // Entries without a value pass the core's check; the builder refuses the empty subject.
    EXPECT_EQ(commentOf([&] {
                  m_core->createPkcs10(0, keyId, {{{"rdn", "CN"}}}, {}, boost::none,
                                       Device::HASH_TYPE_GOST3411_12_256, {}, {}, {});
              }),
              "");

    // openssl knows neither GOST signatures here nor GOST keys, but reads the rest.
    const std::string text = readBack(pem, "openssl req -noout -text -nameopt utf8 -in");
    // The period is the key's own, so it has the 2024 start and no end.
    EXPECT_TRUE(contains(text, "Private Key Usage Period")) << text;
    EXPECT_TRUE(contains(text, "Not Before: Jan  1 00:00:00 2024 GMT")) << text;
    EXPECT_FALSE(contains(text, "Not After")) << text;
    // The signing-tool text is expected on its own indented line after the field name.
    EXPECT_TRUE(contains(text, "Signing Tool of Subject: \n                    Инструмент"))
        << text;
    EXPECT_TRUE(contains(text, "Digital Signature, Non Repudiation")) << text;
}

TEST_F(CoreRequestsTest, UsagePeriodsAndHashesByKey) {
    m_core->login(0, p11test::kUserPin);
    const std::string dated =
        generate(Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, "A", 512, {k2024, k2030});
    const std::string undated = generate(Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512, "A", 1024);
    const std::string rsa = generate(Device::PUBLIC_KEY_ALGORITHM_RSA, nullptr, 1024);
    const QuorvexCore::SubjectEntries subject = {{{"rdn", "CN"}, {"value", "periods"}}};
    // A DER period value passed as a raw custom extension; the read-back below checks what openssl
    // finds in it.
    const QuorvexCore::Bytes periodDer = {0x30, 0x11, 0x80, 0x0F, '2', '0', '2', '5', '0', '1',
                                          '0',  '1',  '0',  '0',  '0', '0', '0', '0', 'Z'};
    const struct {
        const char* name;
        // A reference, so each row names one of the strings above and can be identified by address
        // later.
        const std::string& key;
        Device::HashAlgorithm hash;
        PrivateKeyBase::KeyUsagePeriod period;
        QuorvexCore::Extensions custom;
        int code;
        const char* comment;
    } rows[] = {
        {"own period, page end",
         dated,
         Device::HASH_TYPE_GOST3411_12_256,
         {{}, k2030},
         {},
         199,
         ""},
        {"own period, extension by number",
         dated,
         Device::HASH_TYPE_GOST3411_12_256,
         {},
         {{"2.5.29.16", {false, periodDer}}},
         199,
         ""},
        {"own period, extension by name",
         dated,
         Device::HASH_TYPE_GOST3411_12_256,
         {},
         {{"privateKeyUsagePeriod", {false, periodDer}}},
         199,
         ""},
        {"own period only", dated, Device::HASH_TYPE_GOST3411_12_256, {}, {}, 0, nullptr},
        {"no own period, extension",
         undated,
         Device::HASH_TYPE_GOST3411_12_512,
         {},
         {{"2.5.29.16", {false, periodDer}}},
         0,
         nullptr},
        {"no own period, page period",
         undated,
         Device::HASH_TYPE_GOST3411_12_512,
         {k2024, k2030},
         {},
         0,
         nullptr},
        {"2012-256 key, 2012-512 hash",
         dated,
         Device::HASH_TYPE_GOST3411_12_512,
         {},
         {},
         2,
         "Wrong hash algorithm"},
        {"RSA key, GOST hash",
         rsa,
         Device::HASH_TYPE_GOST3411_94,
         {},
         {},
         2,
         "Wrong hash algorithm"},
        {"RSA key, SHA-256", rsa, Device::HASH_TYPE_SHA256, {}, {}, 0, nullptr},
    };
    // A key with its own period refuses a second one, whether from the page or from a custom
    // extension given by number or by name. That refusal is 199 with no comment. Without its own
    // period, the key takes either source.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string pem;
        try {
            pem = m_core->createPkcs10(0, row.key, subject, {}, boost::none, row.hash, row.period,
                                       row.custom, {});
            EXPECT_EQ(row.code, 0);
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), row.code);
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            EXPECT_EQ(comment != nullptr ? *comment : "",
                      row.comment != nullptr ? row.comment : "");
            continue;
        }
        const std::string info = readBack(pem, "certtool --crq-info --infile");
        EXPECT_TRUE(contains(info, "Self signature: verified")) << info;
        const std::string text = readBack(pem, "openssl req -noout -text -in");
        // A period is expected only for the dated key, a page start, or a custom extension. The
        // dated key's end is 2030 and the extension's start is 2025.
        const bool period = &row.key == &dated || row.period.start || !row.custom.empty();
        EXPECT_EQ(contains(text, "Private Key Usage Period"), period) << text;
        if (&row.key == &dated) {
            EXPECT_TRUE(contains(text, "Not After: Jan  1 00:00:00 2030 GMT")) << text;
        }
        if (!row.custom.empty()) {
            EXPECT_TRUE(contains(text, "Not Before: Jan  1 00:00:00 2025 GMT")) << text;
        }
    }
    // openssl itself checks the RSA request's signature.
    const std::string pem = m_core->createPkcs10(0, rsa, subject, {}, boost::none,
                                                 Device::HASH_TYPE_SHA256, {}, {}, {});
    const std::string verified = readBack(pem, "openssl req -noout -verify -in");
    EXPECT_TRUE(contains(verified, "verify OK")) << verified;
}

TEST_F(CoreRequestsTest, TimeStampRequestsAndTheirResponses) {
    // Creates the TSA key, certificates and config in the test directory; the test stops if that
    // fails.
    ASSERT_TRUE(coretest::makeTsaFiles(m_dir));
    const std::string data = "time-stamped text";
    // Empty data is refused as bad parameters before the hash is looked at.
    EXPECT_EQ(
        codeOf([&] { m_core->createTsRequest("", DataFormat::DATA_FORMAT_PLAIN, 32, {}, {}, {}); }),
        BadParamsException::kCode);
    // 0x100000020 holds 32 in its low 32 bits, the value that gives sha256 below, yet it is
    // refused. So the hash value is checked whole, not truncated.
    for (unsigned long hash : {0ul, 3ul, 128ul, 0x100000020ul}) {
        EXPECT_EQ(commentOf([&] {
                      m_core->createTsRequest(data, DataFormat::DATA_FORMAT_PLAIN, hash, {}, {},
                                              {});
                  }),
                  "Wrong hash algorithm")
            << hash;
    }

    // The policy OID and the "cert" option must show in openssl's reading of the query, and a
    // nonce must be present.
    const std::string request = m_core->createTsRequest(
        data, DataFormat::DATA_FORMAT_PLAIN, 32, std::string("1.2.3.4.5"), {}, {{"cert", true}});
    const QuorvexCore::Bytes der = Base64::decodeBytes(request);
    const std::string queryFile = m_dir + "/query.tsq";
    coretest::writeText(queryFile, std::string(der.begin(), der.end()));
    const std::string query = coretest::run("openssl ts -query -in '" + queryFile + "' -text");
    EXPECT_TRUE(contains(query, "Hash Algorithm: sha256")) << query;
    EXPECT_TRUE(contains(query, "Policy OID: 1.2.3.4.5")) << query;
    EXPECT_TRUE(contains(query, "Certificate required: yes")) << query;
    EXPECT_FALSE(contains(query, "Nonce: unspecified")) << query;
    // openssl ts -reply answers it; the core checks the answer against its question.
    const std::string replyFile = m_dir + "/reply.tsr";
    coretest::run("openssl ts -reply -config '" + m_dir + "/tsa.cnf' -queryfile '" + queryFile +
                  "' -out '" + replyFile + "'");
    const QuorvexCore::Bytes replyDer = coretest::readBytes(replyFile);
    const std::string response =
        Base64::encode(replyDer.data(), static_cast<unsigned int>(replyDer.size()));
    const std::vector<std::string> ca = {coretest::readText(m_dir + "/ca.crt")};
    // The core accepts the reply to this exact request, with ca.crt as the trust anchor.
    EXPECT_TRUE(m_core->verifyTsResponse(0, response, request, {}, ca, {}));
    // openssl agrees, and finds the data's own digest in it.
    const std::string dataFile = m_dir + "/data.txt";
    coretest::writeText(dataFile, data);
    const std::string opensslVerdict =
        coretest::run("openssl ts -verify -data '" + dataFile + "' -in '" + replyFile +
                      "' -CAfile '" + m_dir + "/ca.crt' -untrusted '" + m_dir + "/tsa.crt'");
    EXPECT_TRUE(contains(opensslVerdict, "Verification: OK")) << opensslVerdict;
    const std::string another = m_core->createTsRequest(
        data, DataFormat::DATA_FORMAT_PLAIN, 32, std::string("1.2.3.4.5"), {}, {{"cert", true}});
    // A second request built from the same inputs does not match the reply, so the check ties the
    // response to its own request.
    EXPECT_FALSE(m_core->verifyTsResponse(0, response, another, {}, ca, {}));
    // With an unrelated CA the call throws instead of returning false.
    EXPECT_NE(codeOf([&] {
                  m_core->verifyTsResponse(0, response, request, {},
                                           {coretest::readText(m_dir + "/other-ca.crt")}, {});
              }),
              0);

    // On slot 0 an empty response is reported first, then an empty request. Slot 5 with the same
    // empty input fails on the device, so the device is looked up before the inputs are checked.
    EXPECT_EQ(commentOf([&] { m_core->verifyTsResponse(0, "", "", {}, ca, {}); }),
              "TimeStamp Response is empty");
    EXPECT_EQ(commentOf([&] { m_core->verifyTsResponse(0, response, "", {}, ca, {}); }),
              "TimeStamp Request is empty");
    EXPECT_EQ(codeOf([&] { m_core->verifyTsResponse(5, "", "", {}, ca, {}); }),
              DeviceNotFoundException::kCode);
    // Request bytes passed as the response make OpenSSL fail, and the call throws instead of
    // returning false.
    EXPECT_THROW(m_core->verifyTsResponse(0, request, request, {}, ca, {}), OpensslException);
}
