// Time-stamped CMS signatures against a loopback time-stamp authority ("openssl ts -reply" behind
// tsa_server.py): the signer gets exactly one id-aa-timeStampToken over its signature value, which
// "openssl ts -verify" accepts; a token that does not verify, a refused digest and a failing
// authority leave no signature behind.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <boost/exception/get_error_info.hpp>

#include <string>
#include <vector>

#include "Cms.h"
#include "Exception.h"
#include "support/MockCrypto.h"
#include "Util.h"
#include "support/loopback_tsa.h"
#include "support/openssl_setup.h"
#include "support/test_pki.h"
#include "support/test_util.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Signs a fixed five-byte payload with a freshly generated GOST 2012-256 key through cmsSign, with
// time-stamp options that point at a loopback authority started once for the whole suite. The
// results are checked with openssl ts, certtool and the library's exceptions. The suite state
// lives in these three globals: the folder, the authority's base URL and the server process. They
// are set in SetUpTestSuite and released in TearDownTestSuite. options() depends on g_base and on
// the ca.crt written into g_dir. onlyTimeStampToken and signatureValue both read signer 0, so they
// assume one signer.
std::string g_dir;
std::string g_base;
coretest::ChildProcess* g_server = nullptr;

class CmsTimestampTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(coretest::prepareOpenssl());
        g_dir = coretest::makeTestFolder("cms-tsa");
        ASSERT_FALSE(g_dir.empty());
        // Held by pointer so TearDownTestSuite decides when the server object is destroyed, which
        // is before its folder is removed.
        g_server = new coretest::ChildProcess();
        g_base = coretest::startLoopbackTsa(g_dir, TV_TSA_SERVER, *g_server);
        ASSERT_FALSE(g_base.empty());
    }
    static void TearDownTestSuite() {
        delete g_server;
        g_server = nullptr;
        // Runs after the server object is deleted, so the folder it served from goes last.
        coretest::run("rm -rf '" + g_dir + "'");
    }

    void SetUp() override {
        // Clearing both spellings of the proxy variable keeps a proxy configured in the
        // environment from being used for requests to the loopback URL.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        m_key = coretest::generateGostKey(NID_id_GostR3410_2012_256, "A");
        m_certificate = coretest::makeCertificate(m_key.get(), {"stamped signer", 7, -1, 30, true});
        // Key and certificate generation may leave entries on the OpenSSL error queue; clearing it
        // here lets TearDown blame any leftover error on the test body alone.
        ERR_clear_error();
    }
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the queue"; }

    // The path selects the authority's behaviour: "/tsp" is the default, and the failure test
    // passes other paths to get a failing or mismatched reply. ca.crt from the authority's folder
    // is the only trust anchor for the token.
    TspOptions options(const std::string& path = "/tsp") const {
        TspOptions tsp;
        tsp.url = g_base + path;
        tsp.digestAlg = 32;  // SHA-256: the loopback authority takes no GOST digest
        tsp.switches["cert"] = true;
        tsp.caCertificates = {coretest::readText(g_dir + "/ca.crt")};
        return tsp;
    }

    // Every call signs m_data with the fixture key and certificate through the same mock device.
    // Only the time-stamp options and the CMS flags vary.
    openssl::CmsContentInfoPtr sign(const boost::optional<TspOptions>& tsp,
                                    unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP) {
        return cmsSign(m_certificate.get(), m_key.get(), nullptr, m_data, {}, flags,
                       coretest::signingDigest(m_key.get()), DATA_FORMAT_PLAIN, false, false,
                       nullptr, tsp, &m_device);
    }

    openssl::EvpPkeyPtr m_key;
    openssl::X509Ptr m_certificate;
    ::testing::NiceMock<MockDevice> m_device;
    const Bytes m_data{'t', 'i', 'm', 'e', 'd'};
};

// The DER of the signer's only unsigned attribute, which must be a time-stamp token.
Bytes onlyTimeStampToken(CMS_ContentInfo* cms) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // The token must be the signer's only unsigned attribute; any other unsigned attribute fails
    // the test here.
    EXPECT_EQ(CMS_unsigned_get_attr_count(signer), 1);
    const int at = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
    EXPECT_GE(at, 0);
    if (at < 0) {
        return {};
    }
    // Searching again from just after the found index must find nothing, so exactly one
    // timeStampToken attribute exists.
    EXPECT_LT(CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, at), 0);
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, at);
    EXPECT_EQ(X509_ATTRIBUTE_count(attribute), 1);
    // The attribute must hold one value of type SEQUENCE. For a SEQUENCE, OpenSSL keeps the
    // complete DER, tag and length included, so these bytes form a token that can be written
    // straight to a file.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    EXPECT_EQ(ASN1_TYPE_get(value), V_ASN1_SEQUENCE);
    const ASN1_STRING* token = value->value.sequence;
    return Bytes(token->data, token->data + token->length);
}

// The raw signature bytes of signer 0 are what the token's message imprint must be computed over.
Bytes signatureValue(CMS_ContentInfo* cms) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
    return Bytes(signature->data, signature->data + signature->length);
}

}  // namespace

TEST_F(CmsTimestampTest, TheTokenStampsTheSignatureValueAndOpensslAcceptsIt) {
    // Runs once with signed attributes (CMS_NOSMIMECAP only drops the capabilities attribute) and
    // once with CMS_NOATTR (no signed attributes at all). The token must cover the signature value
    // in both layouts.
    for (const unsigned int flags : {CMS_BINARY | CMS_NOSMIMECAP, CMS_BINARY | CMS_NOATTR}) {
        const auto cms = sign(options(), flags);
        const Bytes token = onlyTimeStampToken(cms.get());
        ASSERT_FALSE(token.empty());
        const std::string tokenPath = g_dir + "/token.der";
        const std::string valuePath = g_dir + "/signature.bin";
        coretest::writeBytes(tokenPath, token);
        coretest::writeBytes(valuePath, signatureValue(cms.get()));
        // openssl ts -verify hashes the -data file and compares it with the token's imprint, and
        // checks the authority's chain against ca.crt. Success shows as status 0 plus the
        // "Verification: OK" line.
        const coretest::RunResult verified =
            coretest::runCommand("openssl ts -verify -token_in -in '" + tokenPath + "' -data '" +
                                 valuePath + "' -CAfile '" + g_dir + "/ca.crt'");
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(verified.output.find("Verification: OK"), std::string::npos) << verified.output;

        // The stamp is over the signature value, not over the data.
        coretest::writeBytes(valuePath, m_data);
        // With the payload itself as data, the imprint no longer matches, so the command must
        // fail.
        EXPECT_NE(coretest::runCommand("openssl ts -verify -token_in -in '" + tokenPath +
                                       "' -data '" + valuePath + "' -CAfile '" + g_dir + "/ca.crt'")
                      .status,
                  0);

        // The signature itself still verifies.
        const std::string signature = g_dir + "/stamped.p7";
        // certtool checks the whole stamped message, trusting the signer's own certificate. This
        // shows the added unsigned attribute did not break the signature.
        coretest::writeBytes(signature, serializeOpensslObject(i2d_CMS_ContentInfo, cms.get()));
        coretest::writeText(g_dir + "/signer.pem", coretest::toPem(m_certificate.get()));
        const coretest::RunResult checked =
            coretest::runCommand("certtool --p7-verify --inder --load-ca-certificate '" + g_dir +
                                 "/signer.pem' --infile '" + signature + "'");
        EXPECT_EQ(checked.status, 0) << checked.output;
    }
}

// With verification off and no CA certificates, the token is attached without any check against a
// trust anchor.
TEST_F(CmsTimestampTest, AnUncheckedTokenIsAttachedAsItCame) {
    TspOptions tsp = options();
    tsp.verifyTsToken = false;
    tsp.caCertificates.clear();
    const auto cms = sign(tsp);
    EXPECT_FALSE(onlyTimeStampToken(cms.get()).empty());
}

TEST_F(CmsTimestampTest, ATokenThatDoesNotVerifyOrAFailingAuthorityLeavesNoSignature) {
    TspOptions untrusted = options();
    untrusted.caCertificates = {coretest::readText(g_dir + "/other-ca.crt")};
    // The token chains to ca.crt, which is not in the trust list, so chain building fails and sign
    // throws instead of returning a message.
    EXPECT_THROW(sign(untrusted), X509SelfSignedCertInChainException);
    // A good token for another request.
    EXPECT_THROW(sign(options("/another-query")), TstVerificationErrorException);

    // An HTTP 500 reply and an unparseable body are only checked against the base Exception type.
    EXPECT_THROW(sign(options("/status500")), Exception);
    EXPECT_THROW(sign(options("/garbage")), Exception);

    TspOptions wrongDigest = options();
    // The value 3 is refused before any signing; the exception's tag_comment must carry the exact
    // text below.
    wrongDigest.digestAlg = 3;
    try {
        sign(wrongDigest);
        ADD_FAILURE() << "digest 3 accepted";
    } catch (const BadParamsException& e) {
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        ASSERT_NE(comment, nullptr);
        EXPECT_EQ(*comment, "Wrong hash algorithm");
    }
}
