// Certificate against the openssl command line: handles, names, serial numbers, validity, text
// and PEM of certificates made by openssl (RSA, UTF-8 names, odd and negative serials) and by
// certtool (GOST with subjectSignTool, expired); the page's text forms; the validity parser.
#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include <boost/algorithm/string.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Certificate.h"
#include "Exception.h"
#include "Hex.h"
#include "src/Asn1Time.h"
#include "tv/openssl_handles.h"
#include "support/test_rsa_keys.h"
#include "support/test_util.h"

namespace {

// One certificate the suite makes on disk and the values the Certificate getters must return for
// it; the name is both the sample's trace label and the stem of its PEM file.
struct Sample {
    std::string name;
    std::string makeCommand;  // run in the folder, writes <name>.pem
    std::string serialHex;    // serialNumber(true, ":")
    std::string serialDecimal;
    uint32_t keyUsage;
    std::vector<std::string> extKeyUsage;
    std::vector<std::string> policies;
    std::string subjectSignTool;
    bool exactText;  // openssl can print the whole certificate (its key type is known)
};

// Config for the RSA sample: utf8 and string_mask utf8only keep the Cyrillic name parts as
// UTF8String, and the organization value holds a comma, which the multiline name printout keeps
// inside one entry.
const char kRsaConfig[] = R"([req]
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
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection, 1.2.3.4.5
certificatePolicies = 1.2.643.100.113.1, 1.2.3.99
)";

// Config with only a CN and no extensions, used by the negative-serial sample.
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
expiration_date = "2002-01-01 00:00:00 UTC"
signing_key
tls_www_client
email_protection_key
key_purpose_oid = 1.2.3.4.5
policy1 = 1.2.643.100.113.1
policy2 = 2.5.29.32.0
add_extension = "1.2.643.100.111 0x0c14d098d0bdd181d182d180d183d0bcd0b5d0bdd182"
)";

const std::vector<Sample>& samples() {
    // Built once on first call and shared by setup and every test. Serial 0xA2FF1 is 667633 in
    // decimal; its five hex digits pad to whole bytes, giving 0A:2F:F1. Serial -5 keeps its sign
    // in both forms. Expected policies show a name where the OID has one and the dotted OID
    // otherwise. The bare certificate has no keyUsage extension and expects all 32 bits set.
    static const std::vector<Sample> all = {
        {"rsa-utf8",
         "openssl req -x509 -config rsa.cnf -key rsa.key "
         "-out rsa-utf8.pem -set_serial 0xA2FF1 -days 20000",
         "0A:2F:F1",
         "667633",
         0xA0,
         {"clientAuth", "emailProtection", "1.2.3.4.5"},
         {"classSignToolKC1", "1.2.3.99"},
         "",
         true},
        {"rsa-negative",
         "openssl req -x509 -config bare.cnf -key bare.key "
         "-out rsa-negative.pem -set_serial -5 -days 10",
         "-05",
         "-5",
         0xFFFFFFFFu,
         {},
         {},
         "",
         true},
        {"gost-expired",
         "certtool --generate-privkey --key-type=gost12-256 --outfile gost.key && "
         "certtool --generate-self-signed --load-privkey gost.key --template gost.tmpl "
         "--outfile gost-expired.pem",
         "01",
         "1",
         0x80,
         {"1.2.3.4.5", "clientAuth", "emailProtection"},
         {"classSignToolKC1", "anyPolicy"},
         "Инструмент",
         false},
    };
    return all;
}

// Folder made once in SetUpTestSuite and shared by all tests of the suite; every helper builds its
// paths and commands from it.
std::string g_dir;

// Runs openssl inside the folder so file names in the arguments stay relative; only the output is
// returned, so a failed command shows up as a mismatching string rather than a status.
std::string runOpenssl(const std::string& arguments) {
    return coretest::runCommand("cd '" + g_dir + "' && openssl " + arguments, false).output;
}

// "key=value" of openssl's one-line answers ("serial=..."); the text after the first "=".
std::string afterEquals(const std::string& line) {
    // Without any '=', find gives npos and npos + 1 wraps to zero, so the whole trimmed line comes
    // back.
    return boost::trim_copy(line.substr(line.find('=') + 1));
}

// Reads a name as openssl prints it with sep_multiline: a header line, then one indented
// "longName=value" line per entry in certificate order; lname asks for long attribute names and
// utf8 keeps values as raw UTF-8.
CertificateBase::NameEntries opensslName(const std::string& file, const char* which) {
    std::istringstream lines(runOpenssl("x509 -in " + file + " -noout -" + which +
                                        " -nameopt sep_multiline,lname,utf8"));
    CertificateBase::NameEntries entries;
    std::string line;
    std::getline(lines, line);  // "subject=" / "issuer="
    while (std::getline(lines, line)) {
        const std::string entry = boost::trim_copy(line);
        // Splits at the first '=' only, so a value that itself holds '=' stays whole.
        const size_t equals = entry.find('=');
        entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return entries;
}

// Turns a ptime into openssl's iso_8601 form: "2024-01-31T12:00:00" becomes "2024-01-31 12:00:00Z"
// by replacing the 'T' at index 10 and appending the zone letter.
std::string isoUtc(const boost::posix_time::ptime& time) {
    std::string text = boost::posix_time::to_iso_extended_string(time);
    text[10] = ' ';
    return text + "Z";
}

Certificate load(const std::string& name) {
    // Category 0 is passed; the tests accept 0, 1 and 2 and expect 4 to be refused.
    return Certificate(coretest::readText(g_dir + "/" + name + ".pem"), 0);
}

}  // namespace

class CertificateTest : public ::testing::Test {
protected:
    // Configs, template and keys are written first because the make commands read them; the same
    // test RSA key serves both RSA samples, while the GOST command generates its own key.
    static void SetUpTestSuite() {
        g_dir = coretest::makeTestFolder("certificate");
        coretest::writeText(g_dir + "/rsa.cnf", kRsaConfig);
        coretest::writeText(g_dir + "/bare.cnf", kBareConfig);
        coretest::writeText(g_dir + "/gost.tmpl", kGostTemplate);
        ASSERT_TRUE(coretest::writeTestRsaKey(g_dir + "/rsa.key"));
        ASSERT_TRUE(coretest::writeTestRsaKey(g_dir + "/bare.key"));
        for (const Sample& sample : samples()) {
            const auto made = coretest::runCommand("cd '" + g_dir + "' && " + sample.makeCommand);
            ASSERT_EQ(made.status, 0) << made.output;
        }
    }
    // Removes the folder and every generated file after the last test of the suite.
    static void TearDownTestSuite() { coretest::run("rm -rf '" + g_dir + "'"); }
};

TEST_F(CertificateTest, FieldsAgreeWithOpenssl) {
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        const std::string file = sample.name + ".pem";
        const Certificate certificate = load(sample.name);

        // openssl answers "SHA1 Fingerprint=AB:CD:..."; the handle is the same digest in
        // lowercase, and 20 bytes give 40 hex digits plus 19 colons, hence 59 characters.
        const std::string fingerprint =
            afterEquals(runOpenssl("x509 -in " + file + " -noout -fingerprint -sha1"));
        EXPECT_EQ(certificate.handle(), boost::to_lower_copy(fingerprint));
        EXPECT_EQ(certificate.handle().size(), 59u);

        EXPECT_EQ(certificate.subject(), opensslName(file, "subject"));
        EXPECT_EQ(certificate.issuer(), opensslName(file, "issuer"));

        // Only a true first argument with a non-empty separator gives hex; an empty separator or
        // false gives decimal, as the next two checks expect. openssl's -serial output has no
        // colons, so they are erased before comparing.
        EXPECT_EQ(certificate.serialNumber(true, ":"), sample.serialHex);
        EXPECT_EQ(boost::erase_all_copy(certificate.serialNumber(true, ":"), ":"),
                  afterEquals(runOpenssl("x509 -in " + file + " -noout -serial")));
        EXPECT_EQ(certificate.serialNumber(true, ""), sample.serialDecimal);
        EXPECT_EQ(certificate.serialNumber(false, ":"), sample.serialDecimal);

        // -dateopt iso_8601 makes openssl print a notBefore line then a notAfter line, both in the
        // form isoUtc produces.
        std::istringstream dates(
            runOpenssl("x509 -in " + file + " -noout -startdate -enddate -dateopt iso_8601"));
        std::string notBefore, notAfter;
        std::getline(dates, notBefore);
        std::getline(dates, notAfter);
        EXPECT_EQ(isoUtc(certificate.validNotBefore()), afterEquals(notBefore));
        EXPECT_EQ(isoUtc(certificate.validNotAfter()), afterEquals(notAfter));

        EXPECT_EQ(certificate.keyUsage(), sample.keyUsage);
        EXPECT_EQ(certificate.extKeyUsage(), sample.extKeyUsage);
        EXPECT_EQ(certificate.policies(), sample.policies);
        EXPECT_EQ(certificate.subjectSignTool(), sample.subjectSignTool);

        // toPem must equal openssl's re-encoding byte for byte, line breaks included.
        EXPECT_EQ(certificate.toPem(), runOpenssl("x509 -in " + file));
        if (sample.exactText) {
            // openssl is asked for names comma-separated, with unknown attributes dumped and UTF-8
            // kept, the form text() is expected to match.
            EXPECT_EQ(certificate.text(),
                      runOpenssl("x509 -in " + file +
                                 " -noout -text -nameopt sep_comma_plus,dump_unknown,utf8"));
        }
        // A certificate built from text carries no label.
        EXPECT_EQ(certificate.label(), "");
        if (sample.exactText) {
            // publicKey hands over an EVP_PKEY that the caller frees.
            EVP_PKEY* key = certificate.publicKey();
            EXPECT_NE(key, nullptr);
            EVP_PKEY_free(key);
        } else {
            EXPECT_THROW(certificate.publicKey(), OpensslException);  // no GOST engine here
        }
    }
}

TEST_F(CertificateTest, TheSameDerGivesTheSameCertificateWhateverItsText) {
    const std::string pem = coretest::readText(g_dir + "/rsa-utf8.pem");
    const std::string expected = load("rsa-utf8").handle();
    // Drops the BEGIN line and cuts at the END marker, leaving the Base64 lines with their
    // newlines; bare then joins them into one line.
    std::string body = pem.substr(pem.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    const std::string bare = boost::erase_all_copy(body, "\n");
    // Every variant holds the same DER, so each must yield the same SHA-1 handle; the
    // two-certificate text must resolve to the later RSA certificate, and text around the PEM must
    // be skipped.
    const std::string variants[] = {
        boost::replace_all_copy(pem, "\n", "\r\n"),                      // Windows line ends
        "\t  " + boost::replace_all_copy(pem, "\n", "\n    ") + "  \n",  // indented
        bare,                                                            // bare Base64 DER
        body,                                                            // Base64 lines
        coretest::readText(g_dir + "/gost-expired.pem") + pem,           // the last of two
        "garbage before " + pem + " and after",
    };
    for (const std::string& text : variants) {
        EXPECT_EQ(Certificate(text, 1).handle(), expected) << text;
    }
    // The same DER from a store certificate.
    EXPECT_EQ(Certificate(*load("rsa-utf8").x509(), 2).handle(), expected);
}

TEST_F(CertificateTest, RefusalsComeBeforeAndFromDecoding) {
    const std::string pem = coretest::readText(g_dir + "/rsa-utf8.pem");
    // Category 4 is refused before any decoding: even text that isn't Base64 gets
    // WrongCertificateCategoryException rather than Base64DecodeException.
    EXPECT_THROW(Certificate(pem, 4), WrongCertificateCategoryException);
    EXPECT_THROW(Certificate(std::string("not base64 at all!"), 4),
                 WrongCertificateCategoryException);
    EXPECT_THROW(Certificate(std::string("not base64 at all!"), 0), Base64DecodeException);
    try {
        // Valid Base64 that holds no certificate passes the Base64 step and fails in OpenSSL,
        // whose error code the test pins.
        Certificate(std::string("MIIBAAAA"), 0);
        ADD_FAILURE();
    } catch (const OpensslException& e) {
        EXPECT_EQ(e.errorCode(), 33);
    }
    Certificate fromText(pem, 0);
    // Setting a label on a certificate read from text, with a null first argument, fails as an
    // OpenSSL error.
    EXPECT_THROW(fromText.setLabel(nullptr, "new"), OpensslException);
}

TEST_F(CertificateTest, HandlesParseBackToDigests) {
    const Certificate certificate = load("rsa-utf8");
    // parseHandle reverses handle(): toHex of the digest gives back the lowercase colon form, and
    // uppercase input parses to the same bytes.
    const auto digest = Certificate::parseHandle(certificate.handle());
    EXPECT_EQ(toHex(digest.begin(), digest.end()), certificate.handle());
    EXPECT_EQ(Certificate::parseHandle(boost::to_upper_copy(certificate.handle())), digest);
    // substr(3) drops the first "xx:" and leaves 19 pairs, appending ":00" gives 21; both, like an
    // empty string and the non-hex "zz", must throw BadParamsException.
    const std::string pairs19 = certificate.handle().substr(3);
    const std::string pairs21 = certificate.handle() + ":00";
    for (const std::string& bad : {pairs19, pairs21, std::string(""), std::string("zz")}) {
        EXPECT_THROW(Certificate::parseHandle(bad), BadParamsException) << bad;
    }
}

namespace {

// Wraps raw text in a fresh ASN.1 string of the given type, owned by the smart pointer, and parses
// it, so the type alone decides between UTCTime, GeneralizedTime and refusal.
boost::optional<boost::posix_time::ptime> parsed(int type, const std::string& text) {
    const openssl::Asn1StringPtr time(ASN1_STRING_type_new(type));
    ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size()));
    return parseAsn1Time(time.get());
}

}  // namespace

TEST(Asn1TimeTest, YearsZonesAndRefusals) {
    using boost::posix_time::time_from_string;
    // UTCTime two-digit years pivot between 49 and 50: 49 gives 2049, 50 gives 1950. Offsets are
    // local minus UTC, so 12:00 at +0300 is 09:00 UTC, and 00:30 at -0130 is 02:00 UTC.
    const struct {
        int type;
        const char* text;
        const char* utc;  // nullptr: refused
    } cases[] = {
        {V_ASN1_UTCTIME, "490101000000Z", "2049-01-01 00:00:00"},
        {V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00"},
        {V_ASN1_UTCTIME, "2401311200Z", "2024-01-31 12:00:00"},  // no seconds
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", "9999-12-31 23:59:59"},
        {V_ASN1_GENERALIZEDTIME, "20240101120000+0300", "2024-01-01 09:00:00"},
        {V_ASN1_UTCTIME, "240101003000-0130", "2024-01-01 02:00:00"},
        {V_ASN1_UTCTIME, "241301000000Z", nullptr},            // month 13
        {V_ASN1_UTCTIME, "240101000000", nullptr},             // no zone
        {V_ASN1_UTCTIME, "2401010000+03", nullptr},            // short differential
        {V_ASN1_UTCTIME, "24010100Z", nullptr},                // under 10 characters of digits
        {V_ASN1_GENERALIZEDTIME, "2024x101000000Z", nullptr},  // not digits
        {V_ASN1_OCTET_STRING, "240101000000Z", nullptr},       // not a time
    };
    // Refused texts must give an empty optional; for accepted ones ASSERT stops the test before an
    // empty result could be dereferenced.
    for (const auto& c : cases) {
        const auto result = parsed(c.type, c.text);
        if (c.utc == nullptr) {
            EXPECT_FALSE(result) << c.text;
        } else {
            ASSERT_TRUE(result) << c.text;
            EXPECT_EQ(*result, time_from_string(c.utc)) << c.text;
        }
    }
    // The date library's own refusals pass as they are.
    EXPECT_THROW(parsed(V_ASN1_GENERALIZEDTIME, "20230229000000Z"), std::out_of_range);
}
