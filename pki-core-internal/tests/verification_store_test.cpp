// fillX509Store with a certtool CA, a good and a revoked leaf and the CA's CRL, the device's CA
// certificates on the mock, and the store's refusals.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <boost/algorithm/string.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "Certificate.h"
#include "Exception.h"
#include "support/MockCrypto.h"
#include "Util.h"
#include "VerificationStore.h"
#include "support/test_rsa_keys.h"
#include "support/test_util.h"

using ::testing::Return;

namespace {

// Folder that holds the generated keys, CA, leaves and CRL. SetUpTestSuite sets it once, and every
// helper and test in the suite reads from it.
std::string g_dir;

// Returns the text of one file that set-up wrote into that folder, looked up by its name.
std::string pemOf(const std::string& name) {
    return coretest::readText(g_dir + "/" + name);
}

// The CRL as the page passes it: Base64 of the DER, without armour.
std::string crlBase64() {
    // The DER copy comes from the last certtool step of set-up, which converts the CRL out of its
    // PEM form.
    const auto der = coretest::readBytes(g_dir + "/ca.crl.der");
    return Base64::encode(der.data(), static_cast<unsigned int>(der.size()));
}

// The verification result of the leaf against the store: 0 when it verifies.
int verify(X509_STORE* store, const std::string& leafPem) {
    const Certificate leaf(leafPem, 0);
    const openssl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    // No untrusted chain is given, so the leaf verifies only if it chains straight to a
    // certificate the store holds.
    X509_STORE_CTX_init(ctx.get(), store, leaf.x509(), nullptr);
    // X509_verify_cert returns 1 on success. Any other result returns the context's error code
    // instead, so tests can compare it with OpenSSL constants such as X509_V_ERR_CERT_REVOKED.
    return X509_verify_cert(ctx.get()) == 1 ? 0 : X509_STORE_CTX_get_error(ctx.get());
}

// Counts every object in the store, certificates and CRLs alike, so a count of 1 means a single CA
// with nothing added twice.
size_t objectCount(X509_STORE* store) {
    return static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

}  // namespace

class VerificationStoreTest : public ::testing::Test {
protected:
    // Writes the certtool templates and three RSA keys, then one shell line builds everything
    // else. It makes a self-signed CA, two leaves signed by it, a CRL that lists only the revoked
    // leaf, and a DER copy of that CRL. The && chain stops at the first failing step, and the
    // assertion prints certtool's output.
    static void SetUpTestSuite() {
        g_dir = coretest::makeTestFolder("verification");
        // The CA template grants both certificate signing and CRL signing, which the leaves and
        // the CRL need.
        coretest::writeText(g_dir + "/ca.tmpl",
                            "cn = Test CA\nca\ncert_signing_key\ncrl_signing_key\n"
                            "expiration_days = 30\n");
        coretest::writeText(g_dir + "/leaf.tmpl", "cn = Leaf\nsigning_key\nexpiration_days = 10\n");
        coretest::writeText(g_dir + "/crl.tmpl", "crl_next_update = 10\ncrl_number = 1\n");
        // An ASSERT inside the loop leaves SetUpTestSuite at the first key that cannot be written.
        for (const char* key : {"ca.key", "good.key", "revoked.key"}) {
            ASSERT_TRUE(coretest::writeTestRsaKey(g_dir + "/" + key));
        }
        const auto made = coretest::runCommand(
            "cd '" + g_dir +
            "' && "
            "certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile "
            "ca.pem && "
            "for leaf in good revoked; do "
            "certtool --generate-certificate --load-privkey $leaf.key --load-ca-certificate ca.pem "
            "--load-ca-privkey ca.key --template leaf.tmpl --outfile $leaf.pem; done && "
            "certtool --generate-crl --load-ca-privkey ca.key --load-ca-certificate ca.pem "
            "--load-certificate revoked.pem --template crl.tmpl --outfile ca.crl && "
            "certtool --crl-info --infile ca.crl --outder --outfile ca.crl.der");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    static void TearDownTestSuite() { coretest::run("rm -rf '" + g_dir + "'"); }

    ::testing::NiceMock<MockDevice> m_device;
};

TEST_F(VerificationStoreTest, GivenCrlsAreChecked) {
    // Without CRLs both leaves chain to the CA.
    const auto plain = fillX509Store(&m_device, {pemOf("ca.pem")}, {}, true);
    EXPECT_EQ(verify(plain.get(), pemOf("good.pem")), 0);
    EXPECT_EQ(verify(plain.get(), pemOf("revoked.pem")), 0);
    // With the CA's CRL the revoked leaf fails as revoked, and the good one still verifies.
    const auto checked = fillX509Store(&m_device, {pemOf("ca.pem")}, {crlBase64()}, true);
    EXPECT_EQ(verify(checked.get(), pemOf("good.pem")), 0);
    const int revoked = verify(checked.get(), pemOf("revoked.pem"));
    EXPECT_EQ(revoked, X509_V_ERR_CERT_REVOKED);
    // processX509Error turns OpenSSL's revocation code into the core's Exception, and the test
    // checks the code that Exception carries.
    try {
        processX509Error(revoked);
    } catch (const Exception& e) {
        EXPECT_EQ(e.errorCode(), 57);
    }
}

// enumerateCertificates(2) lists one handle, and certificate(handle) returns the CA itself, so the
// store's only source of a CA is the device.
TEST_F(VerificationStoreTest, DeviceAuthoritiesJoinThePagesOnce) {
    const auto ca = boost::make_shared<Certificate>(pemOf("ca.pem"), 2);
    ON_CALL(m_device, enumerateCertificates(2))
        .WillByDefault(Return(std::vector<std::string>{ca->handle()}));
    EXPECT_CALL(m_device, certificate(ca->handle())).WillRepeatedly(Return(ca));
    const auto fromDevice = fillX509Store(&m_device, {}, {}, true);
    EXPECT_EQ(objectCount(fromDevice.get()), 1u);
    EXPECT_EQ(verify(fromDevice.get(), pemOf("good.pem")), 0);
    // The same CA arriving from both the page and the device still gives one object, so a
    // duplicate is not added twice.
    const auto both = fillX509Store(&m_device, {pemOf("ca.pem")}, {}, true);
    EXPECT_EQ(objectCount(both.get()), 1u);
}

TEST_F(VerificationStoreTest, Refusals) {
    // With verification off, an empty CA list gives an empty store instead of an exception.
    EXPECT_EQ(objectCount(fillX509Store(&m_device, {}, {}, false).get()), 0u);
    try {
        fillX509Store(&m_device, {}, {}, true);
        ADD_FAILURE();
    } catch (const NoCaCertificatesFoundException& e) {
        EXPECT_EQ(e.errorCode(), 12);
        EXPECT_EQ(*boost::get_error_info<tag_comment>(e),
                  "CA certificates not found, but verifyCertificate option is true");
    }
    // CRLs are bare Base64: PEM armour is refused.
    EXPECT_THROW(fillX509Store(&m_device, {pemOf("ca.pem")}, {pemOf("ca.crl")}, false),
                 Base64DecodeException);
    // "AAAA" is valid Base64 but decodes to bytes that are not a CRL, so the refusal comes from
    // OpenSSL rather than from the decoder.
    EXPECT_THROW(fillX509Store(&m_device, {pemOf("ca.pem")}, {"AAAA"}, false), OpensslException);
    // Text that is not Base64 fails at decoding, before any certificate is parsed.
    EXPECT_THROW(fillX509Store(&m_device, {"not a certificate"}, {}, false), Base64DecodeException);
}
