// npQuorvex's certificate-request and time-stamp methods through the page object: requests
// signed by a token key read back by certtool and openssl req, time-stamp requests read by
// openssl ts -query, and openssl ts -reply's answers checked against them.
#include "TokenPageFixture.h"

#include "ScriptObject.h"
#include "support/loopback_tsa.h"

using namespace tokentest;

class RequestMethodsTest : public TokenPageTest {
protected:
    // The page's subject array: CN and O, and an entry without a value, which is dropped.
    FB::JSObjectPtr subject() {
        const auto& host = m_page->host;
        return FB::ScriptObject::makeArray(
            host, {FB::ScriptObject::makeObject(host, {{"rdn", "commonName"}, {"value", "Ivan"}}),
                   FB::ScriptObject::makeObject(host, {{"rdn", "O"}, {"value", "Test Org"}}),
                   FB::ScriptObject::makeObject(host, {{"rdn", "L"}})});
    }

    // The PEM text of a quoted result written to a file and read by the command.
    std::string readBack(const std::string& quoted, const std::string& command) {
        const std::string path = m_dir + "/request.pem";
        std::ofstream(path) << quoted.substr(1, quoted.size() - 2);
        return p11test::run(command + " " + path);
    }

    static std::string unquote(const std::string& quoted) {
        return quoted.substr(1, quoted.size() - 2);
    }

    // A base64 text's bytes written to a file.
    std::string writeDer(const std::string& text, const std::string& name) {
        const auto der = Base64::decode<std::string>(text);
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << der;
        return path;
    }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(RequestMethodsTest, RequestsCarryWhatThePageAskedFor) {
    login();
    ASSERT_EQ(call("generateKeyPair",
                   {kDevice, FB::FBNull(), "m",
                    FB::VariantMap{{"id", "01"}, {"publicKeyAlgorithm", 2}, {"keySpec", 0}}}),
              "\"01\"");
    const FB::VariantMap noExtensions;

    // `true`: the default subject-sign-tool text, GOST R 34.11-94 (which the 2012 key refuses).
    EXPECT_EQ(both("createPkcs10", {kDevice, "01", subject(), noExtensions, true}), "code 2");
    // An object needs its hash.
    EXPECT_EQ(both("createPkcs10", {kDevice, "01", subject(), noExtensions, FB::VariantMap()}),
              "code 2");
    const FB::JSObjectPtr usage = FB::ScriptObject::makeArray(m_page->host, {"digitalSignature"});
    const FB::VariantMap extensions{
        {"keyUsage", usage},
        {"extKeyUsage", FB::ScriptObject::makeArray(m_page->host, {})},
        {"privateKeyUsagePeriod", FB::VariantMap{{"notAfter", 1893456000}}},
    };
    const auto extension = [this](const char* oid, const char* value, bool critical) {
        return FB::ScriptObject::makeObject(
            m_page->host, {{"oid", oid}, {"value", value}, {"criticality", critical}});
    };
    const FB::VariantMap options{
        {"hashAlgorithm", 2},
        {"subjectSignTool", "Tool 1"},
        // UTF8String "first" and "second" under one identifier: the first is kept.
        {"customExtensions",
         FB::ScriptObject::makeArray(m_page->host, {extension("1.2.3.4", "DAVmaXJzdA==", true),
                                                    extension("1.2.3.4", "DAZzZWNvbmQ=", false)})},
    };
    const std::string pem =
        call("createPkcs10", {kDevice, "01", subject(), extensions, options}, true);
    ASSERT_TRUE(boost::starts_with(pem, "\"-----BEGIN CERTIFICATE REQUEST-----")) << pem;
    const std::string info = readBack(pem, "certtool --crq-info --infile");
    EXPECT_TRUE(contains(info, "Subject: O=Test Org,CN=Ivan")) << info;
    EXPECT_TRUE(contains(info, "Key Usage (not critical):")) << info;
    EXPECT_TRUE(contains(info, "Digital signature.")) << info;
    EXPECT_FALSE(contains(info, "Key Purpose")) << info;
    EXPECT_TRUE(contains(info, "Unknown extension 1.2.3.4 (critical):")) << info;
    EXPECT_TRUE(contains(info, "0c056669727374")) << info;
    EXPECT_FALSE(contains(info, "7365636f6e64")) << info;
    EXPECT_TRUE(contains(info, "Subject Signing Tool(not critical):\n\t\t\t\tTool 1")) << info;
    // Only the end bound was given.
    EXPECT_TRUE(contains(info, "Private Key Usage Period (not critical):")) << info;
    EXPECT_TRUE(contains(info, "Not After: Tue Jan 01 00:00:00 UTC 2030")) << info;
    EXPECT_TRUE(contains(info, "Signature Algorithm: GOSTR341012-256")) << info;

    // Every subject entry dropped: the core has no subject.
    const FB::JSObjectPtr empty = FB::ScriptObject::makeArray(
        m_page->host, {FB::ScriptObject::makeObject(m_page->host, {{"value", "x"}})});
    EXPECT_EQ(both("createPkcs10",
                   {kDevice, "01", empty, noExtensions, FB::VariantMap{{"hashAlgorithm", 2}}}),
              "code 2");
    // An extension object without "criticality", and one whose value is not base64.
    const auto half = FB::ScriptObject::makeObject(m_page->host, {{"oid", "1.2.3"}, {"value", ""}});
    EXPECT_EQ(
        both("createPkcs10", {kDevice, "01", subject(), noExtensions,
                              FB::VariantMap{{"hashAlgorithm", 2},
                                             {"customExtensions",
                                              FB::ScriptObject::makeArray(m_page->host, {half})}}}),
        "code 2");
    EXPECT_EQ(both("createPkcs10",
                   {kDevice, "01", subject(), noExtensions,
                    FB::VariantMap{{"hashAlgorithm", 2},
                                   {"customExtensions",
                                    FB::ScriptObject::makeArray(
                                        m_page->host, {extension("1.2.3", "abc", false)})}}}),
              "code 32");
    const FB::VariantMap backwards{
        {"privateKeyUsagePeriod", FB::VariantMap{{"notBefore", 1893456000}, {"notAfter", 86400}}}};
    EXPECT_EQ(both("createPkcs10",
                   {kDevice, "01", subject(), backwards, FB::VariantMap{{"hashAlgorithm", 2}}}),
              "code 198");

    // A GOST R 34.10-2001 key takes `true`: the default tool text and GOST R 34.11-94.
    ASSERT_EQ(call("generateKeyPair",
                   {kDevice, FB::FBNull(), "m", FB::VariantMap{{"id", "02"}, {"keySpec", 0}}}),
              "\"02\"");
    const std::string plain = call("createPkcs10", {kDevice, "02", subject(), noExtensions, true});
    const std::string text = readBack(plain, "certtool --crq-info --infile");
    EXPECT_TRUE(
        contains(text, "Subject Signing Tool(not critical):\n\t\t\t\tСКЗИ \"ТАВИНЕЛ ОНИКС\""))
        << text;
    EXPECT_TRUE(contains(text, "Signature Algorithm: GOSTR341001")) << text;
    const std::string bare = call("createPkcs10", {kDevice, "02", subject(), noExtensions, false});
    EXPECT_FALSE(contains(readBack(bare, "certtool --crq-info --infile"), "Subject Signing Tool"));
}

TEST_F(RequestMethodsTest, TimeStampRequestsAndResponses) {
    ASSERT_TRUE(coretest::makeTsaFiles(m_dir));
    const std::string data = base64("time-stamped text");
    EXPECT_EQ(both("createTsRequest", {"time-stamped text", 0, 32, FB::VariantMap()}), "code 2");
    EXPECT_EQ(both("createTsRequest", {"01:02", 2, 32, FB::VariantMap()}), "code 2");

    const std::string plainRequest =
        unquote(call("createTsRequest", {data, 1, 32, FB::VariantMap()}, true));
    std::string query =
        p11test::run("openssl ts -query -text -in " + writeDer(plainRequest, "a.tsq"));
    EXPECT_TRUE(contains(query, "Hash Algorithm: sha256")) << query;
    EXPECT_TRUE(contains(query, "Certificate required: no")) << query;
    EXPECT_FALSE(contains(query, "Nonce: unspecified")) << query;

    const FB::VariantMap options{{"nonce", false}, {"cert", true}, {"policy", "1.2.3.4.5"}};
    const std::string request = unquote(call("createTsRequest", {data, 1, 32, options}));
    const std::string queryFile = writeDer(request, "b.tsq");
    query = p11test::run("openssl ts -query -text -in " + queryFile);
    EXPECT_TRUE(contains(query, "Certificate required: yes")) << query;
    EXPECT_TRUE(contains(query, "Nonce: unspecified")) << query;
    EXPECT_TRUE(contains(query, "Policy OID: 1.2.3.4.5")) << query;

    const std::string replyFile = m_dir + "/reply.tsr";
    p11test::run("openssl ts -reply -config " + m_dir + "/tsa.cnf -queryfile " + queryFile +
                 " -out " + replyFile);
    const std::string response = base64(readFile(replyFile));
    const FB::VariantMap trust{
        {"CA", FB::ScriptObject::makeArray(m_page->host, {readFile(m_dir + "/ca.crt")})}};
    EXPECT_EQ(both("verifyTsResponse", {kNoDevice, response, request, 0, trust}), "code 2");
    EXPECT_EQ(both("verifyTsResponse", {kDevice, "", request, 1, trust}), "code 2");
    EXPECT_EQ(call("verifyTsResponse", {kDevice, response, request, 1, trust}, true), "true");
    // The question of other data.
    const std::string other = unquote(call("createTsRequest", {base64("other"), 1, 32, options}));
    EXPECT_EQ(call("verifyTsResponse", {kDevice, response, other, 1, trust}), "false");
    // A list that is no list: the platform's conversion error, code 2 in callback mode.
    const FB::VariantMap notAList{{"CA", 5}};
    EXPECT_EQ(call("verifyTsResponse", {kDevice, response, request, 1, notAList}, true), "code 2");
    EXPECT_EQ(call("verifyTsResponse", {kDevice, response, request, 1, notAList}),
              "code Exception::defaultErrorCode()");

    // CRLs of the authority's CA, each the Base64 of its DER: checked, so the one that revokes
    // the authority's certificate fails the response (X509_CERT_REVOKED). A CRL is not read as
    // PEM: its armour is bad Base64.
    ASSERT_TRUE(coretest::makeTsaCrls(m_dir));
    const auto withCrl = [&](const std::string& crl) {
        return FB::VariantMap{
            {"CA", FB::ScriptObject::makeArray(m_page->host, {readFile(m_dir + "/ca.crt")})},
            {"CRL", FB::ScriptObject::makeArray(m_page->host, {crl})}};
    };
    const auto crl = [&](const std::string& name) {
        return base64(readFile(m_dir + "/" + name + ".crl.der"));
    };
    EXPECT_EQ(
        call("verifyTsResponse", {kDevice, response, request, 1, withCrl(crl("empty"))}, true),
        "true");
    EXPECT_EQ(both("verifyTsResponse", {kDevice, response, request, 1, withCrl(crl("revoked"))}),
              "code 57");
    EXPECT_EQ(both("verifyTsResponse",
                   {kDevice, response, request, 1, withCrl(readFile(m_dir + "/empty.crl"))}),
              "code 32");
}
