// npTavinelPlugin's certificate-request and time-stamp methods on the software token: requests
// signed by token keys judged by certtool --crq-info and openssl req -verify, time-stamp
// requests read by openssl ts -query, and openssl ts -reply's answers checked against them.
#include "TokenPageFixture.h"

#include "support/loopback_tsa.h"

using namespace pagetest;

namespace {

class RequestMethodsTest : public TokenPageTest {
protected:
    // certtool's reading of a PEM request.
    static std::string crqInfo(const std::string& pemText) {
        coretest::writeText(path("request.pem"), pemText);
        return coretest::run("certtool --crq-info --infile '" + path("request.pem") + "'");
    }

    // openssl req's check of a GOST request's self-signature, with the plug-ins' GOST engine.
    static bool gostRequestVerifies(const std::string& pemText) {
        coretest::writeText(path("gost-request.pem"), pemText);
        const coretest::RunResult checked =
            coretest::runCommand("openssl req -engine '" + std::string(TVGOST_MODULE) +
                                 "' -verify -noout -in '" + path("gost-request.pem") + "'");
        EXPECT_EQ(checked.status, 0) << checked.output;
        return contains(checked.output, "self-signature verify OK");
    }

    static FB::variant extension(const char* oid, const char* value, bool critical) {
        return object({{"oid", oid}, {"value", value}, {"criticality", critical}});
    }
};

TEST_F(RequestMethodsTest, GostRequestWaitsForThreeLevelsOfPageObjects) {
    // The subject's elements, the extension arrays and the options object are read on the
    // browser thread; the options' custom-extension array and its objects one and two turns
    // later. An element without "value" is left out.
    const FB::variant subject =
        array({object({{"rdn", "commonName"}, {"value", "Ivan"}}),
               object({{"rdn", "O"}, {"value", "Test Org"}}), object({{"rdn", "L"}})});
    const FB::variant extensions =
        object({{"keyUsage", array({"digitalSignature", "keyEncipherment"})},
                {"extKeyUsage", array({})},
                {"privateKeyUsagePeriod", object({{"notAfter", 1893456000}})}});
    // UTF8String "first" and "second" under one identifier: the first is kept.
    const FB::variant options =
        object({{"hashAlgorithm", 2},
                {"subjectSignTool", "Tool 1"},
                {"customExtensions", array({extension("1.2.3.4", "DAVmaXJzdA==", true),
                                            extension("1.2.3.4", "DAZzZWNvbmQ=", false)})}});
    const auto made = invoke("createPkcs10", {kDevice, kGost256, subject, extensions, options});
    EXPECT_EQ(made->state(), State::pending);
    const std::string pemText = outcome(made);
    ASSERT_EQ(made->state(), State::resolved) << pemText;
    const std::string info = crqInfo(made->value().convert_cast<std::string>());
    EXPECT_TRUE(contains(info, "Self signature: verified")) << info;
    EXPECT_TRUE(contains(info, "Signature Algorithm: GOSTR341012-256")) << info;
    EXPECT_TRUE(contains(info, "Subject: O=Test Org,CN=Ivan")) << info;
    EXPECT_TRUE(contains(info, "Digital signature.")) << info;
    EXPECT_TRUE(contains(info, "Key encipherment.")) << info;
    EXPECT_FALSE(contains(info, "Key Purpose")) << info;
    EXPECT_TRUE(contains(info, "Subject Signing Tool(not critical):\n\t\t\t\tTool 1")) << info;
    EXPECT_TRUE(contains(info, "Not After: Tue Jan 01 00:00:00 UTC 2030")) << info;
    EXPECT_TRUE(contains(info, "Unknown extension 1.2.3.4 (critical):")) << info;
    EXPECT_TRUE(contains(info, "0c056669727374")) << info;
    EXPECT_FALSE(contains(info, "7365636f6e64")) << info;
}

TEST_F(RequestMethodsTest, BooleanOptionsGiveTheDefaultToolAndGost94) {
    // Nothing to read later: the promise is settled when the call returns.
    const FB::VariantList subject{FB::VariantMap{{"rdn", "commonName"}, {"value", "Petr"}}};
    const auto withTool =
        invoke("createPkcs10", {kDevice, kGost2001, subject, FB::VariantMap(), true});
    ASSERT_EQ(withTool->state(), State::resolved) << withTool->message();
    const std::string pemText = withTool->value().convert_cast<std::string>();
    const std::string info = crqInfo(pemText);
    EXPECT_TRUE(contains(info, "Signature Algorithm: GOSTR341001")) << info;
    EXPECT_TRUE(
        contains(info, "Subject Signing Tool(not critical):\n\t\t\t\tСКЗИ \"ТАВИНЕЛ ОНИКС\""))
        << info;
    // GnuTLS 3.7 fails the self-signature of every GOST R 34.10-2001 request, its own included:
    // openssl checks it through the engine.
    EXPECT_TRUE(gostRequestVerifies(pemText));

    const std::string bare =
        text("createPkcs10", {kDevice, kGost2001, subject, FB::VariantMap(), false});
    EXPECT_FALSE(contains(crqInfo(bare), "Subject Signing Tool")) << bare;
    EXPECT_TRUE(gostRequestVerifies(bare));
    // GOST R 34.11-94 does not go with a 2012 key.
    EXPECT_EQ(call("createPkcs10", {kDevice, kGost256, subject, FB::VariantMap(), true}),
              "rejected 2");
}

TEST_F(RequestMethodsTest, RsaRequestVerifiesWithOpensslReq) {
    const FB::variant subject = array({object({{"rdn", "CN"}, {"value", "RSA user"}})});
    const std::string pemText = text("createPkcs10", {kDevice, kRsa, subject, FB::VariantMap(),
                                                      object({{"hashAlgorithm", 32}})});
    coretest::writeText(path("rsa-request.pem"), pemText);
    const coretest::RunResult verified = coretest::runCommand(
        "openssl req -verify -noout -text -in '" + path("rsa-request.pem") + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_TRUE(contains(verified.output, "verify OK")) << verified.output;
    EXPECT_TRUE(contains(verified.output, "Subject: CN = RSA user")) << verified.output;
    EXPECT_TRUE(contains(verified.output, "sha256WithRSAEncryption")) << verified.output;
}

TEST_F(RequestMethodsTest, TimeStampRequestsAndOpensslReplies) {
    const std::string tsa = path("tsa");
    coretest::run("mkdir -p '" + tsa + "'");
    ASSERT_TRUE(coretest::makeTsaFiles(tsa));
    const std::string data = base64("time-stamped text");

    // Without options: the core's defaults, no policy and no extensions.
    const std::string plain = text("createTsRequest", {data, 1, 32, FB::VariantMap()});
    std::string query =
        coretest::run("openssl ts -query -text -in '" + writeDecoded(plain, "plain.tsq") + "'");
    EXPECT_TRUE(contains(query, "Hash Algorithm: sha256")) << query;
    EXPECT_TRUE(contains(query, "Policy OID: unspecified")) << query;
    EXPECT_TRUE(contains(query, "Extensions:\n")) << query;
    EXPECT_FALSE(contains(query, "1.2.3.9")) << query;

    // An extension object inside a page array: read one turn after the array.
    const FB::variant withExtension = object(
        {{"cert", true},
         {"nonce", false},
         {"extensions",
          array({object({{"oid", "1.2.3.9"}, {"value", "BAMBAgM="}, {"criticality", false}})})}});
    const std::string extended =
        text("createTsRequest",
             {"01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14", 2, 16, withExtension});
    query =
        coretest::run("openssl ts -query -text -in '" + writeDecoded(extended, "ext.tsq") + "'");
    EXPECT_TRUE(contains(query, "Hash Algorithm: sha1")) << query;
    EXPECT_TRUE(contains(query, "Message data:\n    0000 - 01 02 03 04")) << query;
    EXPECT_TRUE(contains(query, "Nonce: unspecified")) << query;
    EXPECT_TRUE(contains(query, "Certificate required: yes")) << query;
    EXPECT_TRUE(contains(query, "1.2.3.9")) << query;

    // The authority answers a request; its answer checks against that request only.
    const FB::VariantMap options{{"cert", true}, {"policy", "1.2.3.4.5"}};
    const std::string request = text("createTsRequest", {data, 1, 32, options});
    const std::string queryFile = writeDecoded(request, "asked.tsq");
    const coretest::RunResult replied =
        coretest::runCommand("openssl ts -reply -config '" + tsa + "/tsa.cnf' -queryfile '" +
                             queryFile + "' -out '" + tsa + "/reply.tsr'");
    ASSERT_EQ(replied.status, 0) << replied.output;
    const std::string response = base64(coretest::readText(tsa + "/reply.tsr"));
    const FB::VariantMap trusted{{"CA", array({coretest::readText(tsa + "/ca.crt")})}};
    const auto checked = invoke("verifyTsResponse", {kDevice, response, request, 1, trusted});
    EXPECT_EQ(checked->state(), State::pending);
    EXPECT_EQ(outcome(checked), "true");
    const std::string other = text("createTsRequest", {base64("other"), 1, 32, options});
    EXPECT_EQ(call("verifyTsResponse", {kDevice, response, other, 1, trusted}), "false");
    // Another authority's root does not vouch for this one.
    const FB::VariantMap untrusted{{"CA", array({coretest::readText(tsa + "/other-ca.crt")})}};
    EXPECT_NE(call("verifyTsResponse", {kDevice, response, request, 1, untrusted}), "true");
}

}  // namespace
