// The PKCS#10 builder with software GOST keys of the tvgost engine and RSA keys, judged by
// GnuTLS's certtool, "openssl req -verify" and "openssl asn1parse": subject string rules, every
// extension kind, refusals, and page texts that must stay values.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <boost/exception/get_error_info.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "Exception.h"
#include "Pkcs10Request.h"
#include "support/openssl_setup.h"
#include "support/test_util.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Each test gets a prepared OpenSSL and its own folder under a "pkcs10" name; SetUp asserts both,
// so a test that cannot set them up fails before any builder call.
class Pkcs10RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(coretest::prepareOpenssl());
        m_dir = coretest::makeTestFolder("pkcs10");
        ASSERT_FALSE(m_dir.empty());
        // Starts every test with an empty OpenSSL error queue, so errors left over from setup are
        // not read as the errors of the first call under test.
        ERR_clear_error();
    }
    // Removes the whole folder with every written PEM; the path is single-quoted for the shell,
    // which holds only while the folder name has no quote in it.
    void TearDown() override { coretest::run("rm -rf '" + m_dir + "'"); }

    // Signs and writes the request; its PEM file's path.
    std::string finish(Pkcs10Request& request, EVP_PKEY* key, int digestNid,
                       const std::string& name = "req.pem") {
        // Signing must come before encoding: the PEM is taken from the signed request.
        request.sign(key, digestNid);
        const std::string pem = request.encode(Pkcs10RequestBase::PEM);
        // rfind with a start of 0 can only match at the very beginning, so this checks that the
        // PEM starts with the header rather than merely containing it.
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << pem;
        EXPECT_NE(pem.find("-----END CERTIFICATE REQUEST-----"), std::string::npos);
        // The name parameter lets one test write several requests side by side, as the GOST loop
        // does with one file per key type.
        const std::string path = m_dir + "/" + name;
        coretest::writeText(path, pem);
        return path;
    }

    // The nested parse of the extension value that follows the identifier's line in asn1parse.
    static std::string extensionValue(const std::string& path, const std::string& identifier) {
        // The whole request is dumped once, and the search starts at the first occurrence of the
        // identifier's printed name, so an earlier mention of the same text would be taken
        // instead.
        const std::string dump = coretest::run("openssl asn1parse -in '" + path + "'");
        const size_t at = dump.find(identifier);
        if (at == std::string::npos) {
            return "<no " + identifier + ">";
        }
        std::smatch octets;
        const std::string rest = dump.substr(at);
        // The regex captures the offset at the start of the first OCTET STRING line after the
        // identifier, for example 123 from "  123:d=5  hl=2 l=  12 prim: OCTET STRING"; that line
        // holds the extension's value.
        if (!std::regex_search(
                rest, octets,
                std::regex(R"(\n\s*(\d+):d=\d+\s+hl=\d+\s+l=\s*\d+\s+prim: OCTET STRING)"))) {
            // The marker strings are returned instead of an empty text so that a failing find
            // prints why in the test message.
            return "<no value>";
        }
        // -strparse with the captured offset makes asn1parse parse the octets inside that OCTET
        // STRING, which shows the extension's own ASN.1 structure.
        return coretest::run("openssl asn1parse -in '" + path + "' -strparse " + octets[1].str());
    }

    std::string m_dir;
};

// Reads the first PEM certificate request from the file; the pointer is empty when the file cannot
// be opened or does not parse.
openssl::X509ReqPtr readRequest(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "r");
    X509_REQ* request = in != nullptr ? PEM_read_X509_REQ(in, nullptr, nullptr, nullptr) : nullptr;
    // The file is closed on both the success and the failure path of the parse.
    if (in != nullptr) {
        std::fclose(in);
    }
    return openssl::X509ReqPtr(request);
}

// The decoded value of the request's extension of the NID (freed by the caller), or null.
void* extensionOf(const std::string& path, int nid) {
    const openssl::X509ReqPtr request = readRequest(path);
    STACK_OF(X509_EXTENSION)* extensions =
        request ? X509_REQ_get_extensions(request.get()) : nullptr;
    void* value =
        extensions != nullptr ? X509V3_get_d2i(extensions, nid, nullptr, nullptr) : nullptr;
    // X509_REQ_get_extensions hands back a new stack, so it is freed here while the decoded value
    // outlives it; freeing a null stack does nothing.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return value;
}

// The readable form of the request from "openssl req -text", used to look for the names OpenSSL
// prints for extensions.
std::string text(const std::string& path) {
    return coretest::run("openssl req -in '" + path + "' -noout -text");
}

// Expects action to throw E and, when comment is given, checks the tag_comment error info attached
// to it. Returning normally, or throwing any other std::exception, records a failure without
// stopping the test. An exception outside std::exception is not caught here.
template <typename E, typename F>
void expectThrows(F&& action, const char* comment = nullptr) {
    try {
        action();
        ADD_FAILURE() << "nothing thrown";
    } catch (const E& e) {
        if (comment != nullptr) {
            const std::string* found = boost::get_error_info<tag_comment>(e);
            // ASSERT only returns from this helper, so the calling test goes on after a missing
            // comment.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, comment);
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
    }
}

}  // namespace

TEST_F(Pkcs10RequestTest, RsaRequestWithEveryPartVerifiesInOpensslAndCerttool) {
    const openssl::EvpPkeyPtr key = coretest::testRsaKey();
    ASSERT_TRUE(key);
    Pkcs10Request request;
    // The subject mixes short names, a Russian name by short name and one by numeric identifier;
    // the asn1parse checks below show the identifier printed as SNILS.
    request.addSubjectEntry("CN", "Иван Петров");
    request.addSubjectEntry("O", "Morvik Co.");
    request.addSubjectEntry("INN", "7712345678");
    request.addSubjectEntry("1.2.643.100.3", "12345678901");
    request.addSubjectEntry("emailAddress", "ivan@example.org");
    // The true flag marks key usage critical, which the text check for "critical" confirms.
    request.addKeyUsage({"digitalSignature", "nonRepudiation"}, true);
    // clientAuth appears both by name and by identifier, so the request must carry that purpose
    // once.
    request.addExtKeyUsage({"emailProtection", "clientAuth", "1.3.6.1.5.5.7.3.2"}, false);
    request.addCertificatePolicies({"1.2.643.2.74.5", "anyPolicy"}, false);
    request.addUsagePeriod({boost::none, 1893456000});  // 2030-01-01
    // The tool text looks like OpenSSL's DER: syntax on purpose; it must come out as plain text.
    request.setSubjectSignTool("DER:30:03:02:01:05", false);
    // A critical extension whose value is the DER NULL encoding, added as given bytes.
    request.addCustomExtension("1.2.643.2.74.9", true, {0x05, 0x00});
    // One attribute with two DER values, a UTF8String "hi" and the INTEGER 7.
    request.addCustomAttribute("1.2.643.2.74.10", {{0x0C, 0x02, 'h', 'i'}, {0x02, 0x01, 0x07}});
    const std::string path = finish(request, key.get(), NID_sha256);

    // Both OpenSSL and GnuTLS check the signature, so the encoding must be acceptable to two
    // independent parsers.
    EXPECT_NE(coretest::run("openssl req -in '" + path + "' -noout -verify").find("verify OK"),
              std::string::npos);
    EXPECT_NE(coretest::run("certtool --crq-info --infile '" + path + "'")
                  .find("Self signature: verified"),
              std::string::npos);

    const std::string dump = text(path);
    EXPECT_NE(dump.find("Digital Signature, Non Repudiation"), std::string::npos) << dump;
    EXPECT_NE(dump.find("X509v3 Key Usage: critical"), std::string::npos) << dump;
    // One client purpose; the purposes in text order, not call order.
    EXPECT_NE(dump.find("TLS Web Client Authentication, E-mail Protection\n"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("Policy: 1.2.643.2.74.5"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Policy: X509v3 Any Policy"), std::string::npos) << dump;
    EXPECT_NE(dump.find("1.2.643.2.74.10"), std::string::npos) << dump;

    const std::string asn1 = coretest::run("openssl asn1parse -in '" + path + "'");
    // The string type is checked through asn1parse: INN and SNILS must be NumericString and the
    // e-mail IA5String, while the common name is UTF8String even for Cyrillic text.
    EXPECT_TRUE(std::regex_search(asn1, std::regex(R"(:INN\n.*prim: NUMERICSTRING +:7712345678)")))
        << asn1;
    EXPECT_TRUE(
        std::regex_search(asn1, std::regex(R"(:SNILS\n.*prim: NUMERICSTRING +:12345678901)")))
        << asn1;
    EXPECT_TRUE(std::regex_search(asn1, std::regex(R"(:emailAddress\n.*prim: IA5STRING +:ivan@)")))
        << asn1;
    EXPECT_TRUE(std::regex_search(asn1, std::regex(R"(:commonName\n.*prim: UTF8STRING)"))) << asn1;
    // The tool's text stays a UTF8String value although it reads like raw DER.
    EXPECT_NE(extensionValue(path, "Signing Tool of Subject")
                  .find("prim: UTF8STRING        :DER:30:03:02:01:05"),
              std::string::npos)
        << extensionValue(path, "Signing Tool of Subject");
    // Only the end was given: the period holds only [1].
    const std::string period = extensionValue(path, "X509v3 Private Key Usage Period");
    EXPECT_NE(period.find("cons: SEQUENCE"), std::string::npos) << period;
    EXPECT_NE(period.find("prim: cont [ 1 ]"), std::string::npos) << period;
    EXPECT_EQ(period.find("cont [ 0 ]"), std::string::npos) << period;
    // The period is decoded back through OpenSSL as well, so the DER shape and the stored time are
    // both checked.
    const openssl::PkeyUsagePeriodPtr decoded(
        static_cast<PKEY_USAGE_PERIOD*>(extensionOf(path, NID_private_key_usage_period)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->notBefore, nullptr);
    ASSERT_NE(decoded->notAfter, nullptr);
    // The end time comes back as GeneralizedTime text to the second.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(decoded->notAfter))),
              "20300101000000Z");
}

TEST_F(Pkcs10RequestTest, GostSoftwareKeysSignRequestsCerttoolVerifies) {
    struct Kind {
        int type;
        const char* paramset;
        int digest;
    };
    // Both key sizes use paramset "A" and the matching GOST R 34.11-2012 digest length.
    for (const Kind& kind : {Kind{NID_id_GostR3410_2012_256, "A", NID_id_GostR3411_2012_256},
                             Kind{NID_id_GostR3410_2012_512, "A", NID_id_GostR3411_2012_512}}) {
        const openssl::EvpPkeyPtr key = coretest::generateGostKey(kind.type, kind.paramset);
        ASSERT_TRUE(key);
        Pkcs10Request request;
        request.addSubjectEntry("commonName", "GOST user");
        // OGRN is given by name and must be known to the OpenSSL in use.
        request.addSubjectEntry("OGRN", "1027700132195");
        request.addKeyUsage({"digitalSignature", "keyEncipherment"}, false);
        // The tool text holds Cyrillic and double quotes and is marked critical this time.
        request.setSubjectSignTool("СКЗИ \"Тавинел\"", true);
        const std::string path =
            finish(request, key.get(), kind.digest, std::to_string(kind.type) + ".pem");
        const std::string info = coretest::run("certtool --crq-info --infile '" + path + "'");
        EXPECT_NE(info.find("Self signature: verified"), std::string::npos) << info;
        // OpenSSL needs the tvgost engine loaded to verify a GOST signature, while certtool is
        // checked without it.
        EXPECT_NE(
            coretest::run("openssl req -engine " TVGOST_MODULE " -in '" + path + "' -noout -verify")
                .find("verify OK"),
            std::string::npos);
    }
}

TEST_F(Pkcs10RequestTest, PageTextNeverBecomesConfigurationSyntax) {
    const openssl::EvpPkeyPtr key = coretest::testRsaKey();
    Pkcs10Request request;
    request.addSubjectEntry("CN", "x");
    // The tool text starts with "critical," yet must not make the extension critical.
    request.setSubjectSignTool("critical,x", false);
    request.addExtKeyUsage({"clientAuth"}, false);

    // Texts that OpenSSL's configuration syntax would read as directives are refused as names.
    const std::vector<std::vector<std::string>> badUsages = {{"critical", "digitalSignature"},
                                                             {"digitalSignature,keyCertSign"},
                                                             {"DER:03:02:01:80"},
                                                             {"ASN1:BIT_STRING"},
                                                             {"digitalSignature "},
                                                             {""}};
    // Every refused call must throw OpensslException; the request keeps only the parts added
    // before the refusals.
    for (const auto& usages : badUsages) {
        expectThrows<OpensslException>([&] { request.addKeyUsage(usages, false); });
    }
    const std::vector<std::vector<std::string>> badPurposes = {{"critical,clientAuth"},
                                                               {"clientAuth,serverAuth"},
                                                               {"DER:06:03:2A:03:04"},
                                                               {"@section"},
                                                               {"1.3.6.1.5.5.7.3.2, critical"}};
    for (const auto& purposes : badPurposes) {
        expectThrows<OpensslException>([&] { request.addExtKeyUsage(purposes, false); });
    }
    // The policy list refuses DER syntax, a trailing ",critical" and the ia5org keyword.
    for (const auto& policies :
         std::vector<std::vector<std::string>>{{"DER:30:00"}, {"1.2.3,critical"}, {"ia5org"}}) {
        expectThrows<OpensslException>([&] { request.addCertificatePolicies(policies, false); });
    }
    const std::string path = finish(request, key.get(), NID_sha256);

    const openssl::X509ReqPtr read = readRequest(path);
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(read.get());
    // Two extensions prove that none of the refused calls left anything behind.
    ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 2);  // only the tool and the one purpose
    // The tool sits at index 0, ahead of the extended key usage added after it.
    X509_EXTENSION* tool = sk_X509_EXTENSION_value(extensions, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(tool)), NID_subjectSignTool);
    EXPECT_EQ(X509_EXTENSION_get_critical(tool), 0);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(tool);
    // The expected value is the UTF8String header, tag 0x0C and length 0x0A, for the ten bytes of
    // "critical,x", followed by those bytes.
    const Bytes expected = {0x0C, 0x0A, 'c', 'r', 'i', 't', 'i', 'c', 'a', 'l', ',', 'x'};
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(value),
                    ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)),
              expected);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

TEST_F(Pkcs10RequestTest, SubjectValuesFollowTheStringRules) {
    struct Case {
        const char* name;
        std::string value;
        int outcome;  // 0 added, 1 OpensslException, 2 Asn1ErrorException, 3 BadParamsException
    };
    // "Ж" takes two bytes in UTF-8, so this text has 255 characters in 510 bytes.
    const std::string cyrillic255 = [] {
        std::string text;
        for (int i = 0; i < 255; ++i) {
            text += "Ж";
        }
        return text;
    }();
    // The common name is accepted at 255 'a' and at 255 Cyrillic characters (510 bytes) but
    // refused at 256, so the bound counts characters, not bytes. The two e-mail cases add the 12
    // characters of "@example.org", giving 255 accepted and 256 refused. A non-ASCII e-mail, 13
    // digits of INN and an unknown name all fail in OpenSSL, while non-digits in a numeric string
    // fail as ASN.1 errors. An empty name or value is refused before OpenSSL is called.
    const Case cases[] = {
        {"CN", std::string(255, 'a'), 0},
        {"CN", std::string(256, 'a'), 1},
        {"CN", cyrillic255, 0},
        {"O", std::string(1024, 'o'), 0},
        {"organizationName", std::string(1025, 'o'), 1},
        {"emailAddress", std::string(243, 'e') + "@example.org", 0},
        {"emailAddress", std::string(244, 'e') + "@example.org", 1},
        {"emailAddress", "иван@example.org", 1},
        {"INN", "7712345678", 0},
        {"INN", "77123a5678", 2},
        {"INN", "1234567890123", 1},
        {"SNILS", "123 456", 2},
        {"OU", std::string(200, 'u'), 1},  // OpenSSL's own upper bound of 64
        {"noSuchAttribute", "x", 1},
        {"", "x", 3},
        {"CN", "", 3},
    };
    for (const Case& c : cases) {
        Pkcs10Request request;
        int outcome = 0;
        try {
            request.addSubjectEntry(c.name, c.value);
        } catch (const OpensslException&) {
            outcome = 1;
        } catch (const Asn1ErrorException&) {
            outcome = 2;
        } catch (const BadParamsException&) {
            outcome = 3;
        }
        // The size in the message tells the cases of one name apart.
        EXPECT_EQ(outcome, c.outcome) << c.name << " of " << c.value.size() << " bytes";
    }
    // A name OpenSSL does not know is reported as such, by name or as an identifier.
    for (const char* name : {"noSuchAttribute", "1.2.643.999.1"}) {
        Pkcs10Request request;
        try {
            request.addSubjectEntry(name, "x");
            ADD_FAILURE() << name << " was taken";
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), 183) << name;
            EXPECT_NE(std::string(e.what()).find("unknown object name"), std::string::npos)
                << name << ": " << e.what();
        }
    }

    // The longest values make a request that certtool accepts.
    const openssl::EvpPkeyPtr key = coretest::testRsaKey();
    Pkcs10Request request;
    request.addSubjectEntry("CN", cyrillic255);
    request.addSubjectEntry("O", std::string(1024, 'o'));
    const std::string path = finish(request, key.get(), NID_sha256);
    EXPECT_NE(coretest::run("certtool --crq-info --infile '" + path + "'")
                  .find("Self signature: verified"),
              std::string::npos);
}

TEST_F(Pkcs10RequestTest, UsagePeriodBounds) {
    Pkcs10Request request;
    // A period whose start equals its end is refused, like one whose start comes after its end.
    expectThrows<PrivateKeyUsagePeriodValueInvalidException>([&] {
        request.addUsagePeriod({1700000000, 1700000000});
    });
    expectThrows<PrivateKeyUsagePeriodValueInvalidException>([&] {
        request.addUsagePeriod({1700000001, 1700000000});
    });
    // One second past the end bound accepted below is refused as not supported rather than as
    // invalid.
    expectThrows<PrivateKeyUsagePeriodValueNotSupportedException>([&] {
        request.addUsagePeriod({boost::none, 253402300800});
    });
    expectThrows<PrivateKeyUsagePeriodValueNotSupportedException>([&] {
        request.addUsagePeriod({-62167219201, boost::none});
    });
    // Both bounds at the edge of the accepted range are stored as given; -86400 is one day before
    // 1970-01-01.
    request.addUsagePeriod({-86400, 253402300799});

    const openssl::EvpPkeyPtr key = coretest::testRsaKey();
    request.addSubjectEntry("CN", "period");
    const std::string path = finish(request, key.get(), NID_sha256);
    const openssl::PkeyUsagePeriodPtr decoded(
        static_cast<PKEY_USAGE_PERIOD*>(extensionOf(path, NID_private_key_usage_period)));
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->notBefore != nullptr && decoded->notAfter != nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(ASN1_STRING_get0_data(decoded->notBefore)),
                 "19691231000000Z");
    EXPECT_STREQ(reinterpret_cast<const char*>(ASN1_STRING_get0_data(decoded->notAfter)),
                 "99991231235959Z");
}

TEST_F(Pkcs10RequestTest, CustomExtensionsAndAttributes) {
    Pkcs10Request request;
    request.addSubjectEntry("CN", "custom");
    // This identifier is not among the kinds added by the other calls here, so it is accepted as a
    // custom extension.
    request.addCustomExtension("2.5.29.19", false, {0x30, 0x00});
    request.addKeyUsage({"keyCertSign"}, false);
    // Key usage was added above, so the same identifier is refused whether given as a number or as
    // the short name "keyUsage", and whatever the critical flag.
    expectThrows<DuplicateExtensionException>([&] {
        request.addCustomExtension("2.5.29.15", false, {0x03, 0x02, 0x02, 0x04});
    });
    expectThrows<DuplicateExtensionException>([&] {
        request.addCustomExtension("keyUsage", true, {0x03, 0x02, 0x02, 0x04});
    });
    expectThrows<OpensslException>([&] {
        request.addCustomExtension("not an oid", false, {0x05, 0x00});
    });

    const char* fresh = "1.2.643.2.74.99.1";
    // The identifier must be unknown to OpenSSL before the call, or the registration check below
    // would prove nothing.
    ASSERT_EQ(OBJ_txt2nid(fresh), NID_undef);
    // Four DER values: BOOLEAN TRUE, BOOLEAN FALSE, NULL and a SEQUENCE holding INTEGER 5.
    request.addCustomAttribute(
        fresh,
        {{0x01, 0x01, 0xFF}, {0x01, 0x01, 0x00}, {0x05, 0x00}, {0x30, 0x03, 0x02, 0x01, 0x05}});
    EXPECT_NE(OBJ_txt2nid(fresh), NID_undef);  // registered on the way
    // A value that is not complete DER, including an empty one, is refused even for an identifier
    // that is now registered.
    expectThrows<OpensslException>([&] { request.addCustomAttribute(fresh, {{0xFF}}); });
    expectThrows<OpensslException>([&] { request.addCustomAttribute(fresh, {{}}); });
    expectThrows<OpensslException>([&] { request.addCustomAttribute("notAnOid", {{0x05, 0x00}}); });

    const openssl::EvpPkeyPtr key = coretest::testRsaKey();
    // SHA-512 is used here so a second digest goes through sign.
    const std::string path = finish(request, key.get(), NID_sha512);
    EXPECT_NE(coretest::run("certtool --crq-info --infile '" + path + "'")
                  .find("Self signature: verified"),
              std::string::npos);
    const openssl::X509ReqPtr read = readRequest(path);
    const int at = X509_REQ_get_attr_by_NID(read.get(), OBJ_txt2nid(fresh), -1);
    ASSERT_GE(at, 0);
    X509_ATTRIBUTE* attribute = X509_REQ_get_attr(read.get(), at);
    ASSERT_EQ(X509_ATTRIBUTE_count(attribute), 4);
    std::vector<std::string> seen;
    // Booleans are named by their value and the other values by their OpenSSL type number, so NULL
    // reads 5 and SEQUENCE 16.
    for (int i = 0; i < 4; ++i) {
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, i);
        seen.push_back(value->type == V_ASN1_BOOLEAN ? (value->value.boolean ? "TRUE" : "FALSE")
                                                     : std::to_string(value->type));
    }
    // A SET OF is written in DER order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"16", "5", "FALSE", "TRUE"}));
}

TEST_F(Pkcs10RequestTest, RefusedCallsAndOrder) {
    const openssl::EvpPkeyPtr key = coretest::testRsaKey();
    Pkcs10Request request;
    // Empty lists are refused before OpenSSL sees them.
    expectThrows<BadParamsException>([&] { request.addKeyUsage({}, false); });
    expectThrows<BadParamsException>([&] { request.addExtKeyUsage({}, false); });
    expectThrows<BadParamsException>([&] { request.addCertificatePolicies({}, false); });
    // Signing with no subject entry is refused; after one entry the same call fails only on the
    // digest.
    expectThrows<BadParamsException>([&] { request.sign(key.get(), NID_sha256); });
    request.addSubjectEntry("CN", "order");
    // NID_undef reaches OpenSSL, which rejects it as a digest.
    expectThrows<OpensslException>([&] { request.sign(key.get(), NID_undef); });
    // An Encoding made by casting a plain integer is refused by encode.
    expectThrows<BadParamsException>(
        [&] { request.encode(static_cast<Pkcs10RequestBase::Encoding>(1)); });
}
