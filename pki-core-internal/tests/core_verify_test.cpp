// The core's CMS verification: signatures made by certtool (GOST) and openssl cms (RSA) and by
// the core itself verify, a changed byte gives false, an expired signer raises 45, a signer
// revoked by the page's CRL raises 57, and the argument checks. A token failure while hashing is
// an error, never "not valid", whatever its reason number.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>

#include <string>
#include <vector>

#include "Exception.h"
#include "support/core_token_fixture.h"

using Bytes = std::vector<unsigned char>;
using Options = QuorvexCore::Options;
using coretest::codeOf;
using coretest::outcomeOf;

namespace {

// Checks the core's CMS verify against signatures from three sources: openssl cms with an RSA CA
// built in memory, certtool with a GOST CA built by shell commands, and the core's own sign. It
// checks both the returned results and the raised codes. SetUpTestSuite builds the shared token
// and both PKIs once. Every test then reads g_token, g_rsa and the files in the token's directory
// without rebuilding them. A test must call makeRsaSigner before opensslSign for the same name,
// since signing loads the files it writes. Fault cases reopen the core with a fault spec and
// reopen it with an empty spec before anything else verifies.
std::unique_ptr<coretest::CoreToken> g_token;

// An RSA CA with a valid, an expired and a revoked signer, and its CRL.
struct RsaPki {
    // Signs every RSA signer certificate and the CRL, and is kept for the whole suite so
    // makeRsaSigner can issue more signers later.
    openssl::EvpPkeyPtr caKey;
    openssl::X509Ptr ca;
    // PEM text of the CA, passed straight to verify as a trust anchor and also written to ca.pem
    // in the token directory.
    std::string caPem;
    // The CRL in DER, then Base64, which is the form verify's crls argument takes here.
    std::string crlBase64;
};
RsaPki g_rsa;
// The only serial the CRL lists, so only a signer issued with serial 9 is revoked; the other
// signers use 2, 3, 10 and 11 and stay off the list.
constexpr long kRevokedSerial = 9;

class CoreVerifyTest : public ::testing::Test {
protected:
    // Order matters: the token comes first because path() reads g_token->dir, and the CRL comes
    // after the CA because makeCrl needs both the CA key and its certificate.
    static void SetUpTestSuite() {
        g_token = coretest::makeCoreToken("core-verify");
        g_rsa.caKey = coretest::testRsaKey();
        // The fields follow the order makeRsaSigner uses (name, serial, notBefore, notAfter), so
        // the CA holds serial 1 and its validity spans -1 to 365 in the same units the signers'
        // offsets use.
        g_rsa.ca = coretest::makeCertificate(g_rsa.caKey.get(), {"Verify CA", 1, -1, 365, true});
        g_rsa.caPem = coretest::toPem(g_rsa.ca.get());
        const openssl::X509CrlPtr crl =
            coretest::makeCrl(g_rsa.caKey.get(), g_rsa.ca.get(), {kRevokedSerial});
        g_rsa.crlBase64 = coretest::base64Of(serializeOpensslObject(i2d_X509_CRL, crl.get()));
        coretest::writeText(path("ca.pem"), g_rsa.caPem);
        makeCerttoolPki();
    }
    static void TearDownTestSuite() { coretest::dropCoreToken(g_token); }
    // Fails each test up front when the suite could not make a token, instead of dereferencing a
    // null g_token in core() or path().
    void SetUp() override { ASSERT_TRUE(g_token); }
    // Each test must leave OpenSSL's error queue empty, so a verify that fails or throws must not
    // leave entries behind.
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the queue"; }

    static QuorvexCore& core() { return *g_token->core; }
    static std::string path(const std::string& name) { return g_token->dir + "/" + name; }

    // A GOST 2012-256 CA and signer made by certtool.
    static void makeCerttoolPki() {
        // Each command is prefixed with a cd into the token directory, so the relative key,
        // template and output names all land there.
        const std::string d = "cd '" + g_token->dir + "' && ";
        coretest::writeText(path("gca.tmpl"),
                            "cn = certtool GOST CA\nca\ncert_signing_key\ncrl_signing_key\n"
                            "expiration_days = 30\n");
        coretest::writeText(path("gsigner.tmpl"),
                            "cn = certtool GOST signer\nsigning_key\nexpiration_days = 30\n");
        // The steps are chained with &&, so the first certtool failure stops the chain and gives a
        // nonzero status; the CA key and certificate must exist before the signer can be issued.
        const coretest::RunResult made = coretest::runCommand(
            "(" + d + "certtool --generate-privkey --key-type=gost12-256 --outfile gca.key && " +
            d +
            "certtool --generate-self-signed --load-privkey gca.key --template gca.tmpl "
            "--outfile gca.pem && " +
            d + "certtool --generate-privkey --key-type=gost12-256 --outfile gsigner.key && " + d +
            "certtool --generate-certificate --load-privkey gsigner.key --load-ca-certificate "
            "gca.pem --load-ca-privkey gca.key --template gsigner.tmpl --outfile gsigner.pem)");
        ASSERT_EQ(made.status, 0) << made.output;
    }

    // The Base64 of a DER or PEM file's content.
    static std::string base64File(const std::string& file) {
        const std::string text = coretest::readText(file);
        // rfind with position 0 tests only for a prefix, so this branch takes any file that does
        // not start with "-----BEGIN".
        if (text.rfind("-----BEGIN", 0) != 0) {
            return coretest::base64Of(Bytes(text.begin(), text.end()));
        }
        std::string body;
        size_t at = text.find('\n') + 1;
        // Stops at the first line starting with "-----", which is the END line; the first line is
        // skipped because at starts just past the first newline.
        while (at < text.size() && text.compare(at, 5, "-----") != 0) {
            const size_t end = text.find('\n', at);
            body += text.substr(at, end - at);
            at = end + 1;
        }
        return body;
    }

    // An RSA signer of the CA and its key files.
    static void makeRsaSigner(const std::string& name, long serial, long notBefore, long notAfter) {
        const openssl::EvpPkeyPtr key = coretest::testRsaKey();
        const openssl::X509Ptr certificate = coretest::makeCertificate(
            key.get(), {name, serial, notBefore, notAfter}, g_rsa.caKey.get(), g_rsa.ca.get());
        coretest::writeText(path(name + ".pem"), coretest::toPem(certificate.get()));
        ASSERT_TRUE(coretest::writePrivateKey(key.get(), path(name + ".key")));
    }

    // "openssl cms -sign" output of the data by the signer, in Base64.
    static std::string opensslSign(const std::string& signer, const std::string& data,
                                   bool detached) {
        coretest::writeText(path("data.txt"), data);
        const coretest::RunResult signedData = coretest::runCommand(
            "openssl cms -sign -binary -outform DER " + std::string(detached ? "" : "-nodetach ") +
            "-signer '" + path(signer + ".pem") + "' -inkey '" + path(signer + ".key") + "' -in '" +
            path("data.txt") + "' -out '" + path(signer + ".p7") + "'");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(signedData.status, 0) << signedData.output;
        return base64File(path(signer + ".p7"));
    }

    // Reorders the arguments into the core's order (slot, cms, data, certificates, ca, crls,
    // options); a false result means not valid, and every other outcome arrives as an exception.
    static bool verify(const std::string& cms, const std::string& data,
                       const std::vector<std::string>& ca, const Options& options = {},
                       const std::vector<std::string>& crls = {},
                       const std::vector<std::string>& certificates = {}) {
        return core().verify(coretest::kSlot, cms, data, certificates, ca, crls, options);
    }
};

}  // namespace

// An attached CMS verifies with empty data and a detached one with the data passed in; data with a
// byte appended returns false rather than throwing.
TEST_F(CoreVerifyTest, OpensslCmsSignaturesVerifyAndAChangedByteDoesNot) {
    makeRsaSigner("rsa-signer", 2, -1, 30);
    const std::string data = "signed by openssl cms";
    const std::string attached = opensslSign("rsa-signer", data, false);
    EXPECT_TRUE(verify(attached, "", {g_rsa.caPem}));
    const std::string detached = opensslSign("rsa-signer", data, true);
    EXPECT_TRUE(verify(detached, data, {g_rsa.caPem}));
    EXPECT_FALSE(verify(detached, data + "!", {g_rsa.caPem}));
    const std::string base64Data = coretest::base64Of(Bytes(data.begin(), data.end()));
    // With the base64 option the data argument is decoded first, so the Base64 of the content
    // verifies the same as the raw text.
    EXPECT_TRUE(verify(detached, base64Data, {g_rsa.caPem}, {{"base64", true}}));

    // One byte of the embedded content changed.
    Bytes der = Base64::decode<Bytes>(attached);
    // The content sits verbatim inside the DER, so searching the bytes as text finds its offset.
    const std::string text(der.begin(), der.end());
    const size_t at = text.find(data);
    ASSERT_NE(at, std::string::npos);
    // The content starts with 's' (0x73); XOR with 0x01 makes it 'r' (0x72), so the CMS still
    // parses and only the digest differs, which gives false rather than an error.
    der[at] ^= 0x01;
    EXPECT_FALSE(verify(coretest::base64Of(der), "", {g_rsa.caPem}));
}

// --p7-sign embeds the content, while --p7-detached-sign with --p7-time leaves it out and adds a
// signing time; both are checked against the certtool CA.
TEST_F(CoreVerifyTest, CerttoolGostSignaturesVerify) {
    const std::string data = "signed by certtool";
    coretest::writeText(path("gdata.txt"), data);
    const std::string d = "cd '" + g_token->dir + "' && ";
    const coretest::RunResult signedData = coretest::runCommand(
        d +
        "certtool --p7-sign --load-privkey gsigner.key --load-certificate gsigner.pem "
        "--infile gdata.txt --outfile attached.p7 && " +
        d +
        "certtool --p7-detached-sign --p7-time --load-privkey gsigner.key "
        "--load-certificate gsigner.pem --infile gdata.txt --outfile detached.p7");
    ASSERT_EQ(signedData.status, 0) << signedData.output;
    const std::string ca = coretest::readText(path("gca.pem"));
    EXPECT_TRUE(verify(base64File(path("attached.p7")), "", {ca}));
    const std::string detached = base64File(path("detached.p7"));
    EXPECT_TRUE(verify(detached, data, {ca}));
    // Only the last letter changes case, which is enough to give false.
    EXPECT_FALSE(verify(detached, "signed by certtooL", {ca}));
    // With verifyCertificate off, an empty anchor list still verifies, because only the signature
    // is checked, not the chain.
    EXPECT_TRUE(verify(detached, data, {}, {{"verifyCertificate", false}}));
}

TEST_F(CoreVerifyTest, ExpiredSignerRaises45AndARevokedOneWithItsCrl57) {
    // Validity offsets -30 to -1 place the whole period in the past.
    makeRsaSigner("expired", 3, -30, -1);
    const std::string expired = opensslSign("expired", "late", false);
    // The expiry shows up only in the certificate check: with it on, verify raises 45, and with it
    // off, the same CMS is valid.
    EXPECT_EQ(outcomeOf([&] { verify(expired, "", {g_rsa.caPem}); }), "45");
    EXPECT_TRUE(verify(expired, "", {}, {{"verifyCertificate", false}}));

    makeRsaSigner("revoked", kRevokedSerial, -1, 30);
    const std::string revoked = opensslSign("revoked", "withdrawn", false);
    // Without a CRL the revoked signer still verifies; revocation is known only from the CRL given
    // in crls, which raises 57.
    EXPECT_TRUE(verify(revoked, "", {g_rsa.caPem}));
    EXPECT_EQ(outcomeOf([&] { verify(revoked, "", {g_rsa.caPem}, {}, {g_rsa.crlBase64}); }), "57");

    // A signer the same CRL does not name stays valid.
    makeRsaSigner("current", 10, -1, 30);
    EXPECT_TRUE(
        verify(opensslSign("current", "fine", false), "", {g_rsa.caPem}, {}, {g_rsa.crlBase64}));
}

// Each of the three GOST keys signs attached with a signing time, which verifies with software and
// with token hashing, and detached, where changed data gives false.
TEST_F(CoreVerifyTest, TheCoresOwnSignaturesVerify) {
    const std::string data = "own";
    for (const char* id : {coretest::kGost2001Id, coretest::kGost256Id, coretest::kGost512Id}) {
        const std::string anchor = g_token->pem(id);
        const std::string attached =
            core().sign(coretest::kSlot, g_token->handle(id), {}, data, "", boost::none,
                        DATA_FORMAT_PLAIN, boost::none, {{"addSignTime", true}}, boost::none);
        EXPECT_TRUE(verify(attached, "", {anchor})) << id;
        EXPECT_TRUE(verify(attached, "", {anchor}, {{"useHardwareHash", true}})) << id;
        const std::string detached =
            core().sign(coretest::kSlot, g_token->handle(id), {}, data, "", boost::none,
                        DATA_FORMAT_PLAIN, boost::none, {{"detached", true}}, boost::none);
        EXPECT_TRUE(verify(detached, data, {anchor})) << id;
        EXPECT_FALSE(verify(detached, "own.", {anchor})) << id;
    }
    // Two signers cannot be hashed on the token in one go.
    const std::string first =
        core().sign(coretest::kSlot, g_token->handle(coretest::kGost256Id), {}, data, "",
                    boost::none, DATA_FORMAT_PLAIN, boost::none, {}, boost::none);
    const std::string both =
        core().sign(coretest::kSlot, g_token->handle(coretest::kGost512Id), {}, "", first,
                    boost::none, DATA_FORMAT_PLAIN, boost::none, {}, boost::none);
    const std::vector<std::string> anchors = {g_token->pem(coretest::kGost256Id),
                                              g_token->pem(coretest::kGost512Id)};
    EXPECT_TRUE(verify(both, "", anchors));
    // Token hashing refuses a CMS with two signers and raises 166 instead of returning a result.
    EXPECT_EQ(outcomeOf([&] {
                  verify(both, "", anchors, {{"useHardwareHash", true}});
              }),
              "166: Hardware CMS verification with multiple signers is not supported");
}

TEST_F(CoreVerifyTest, ArgumentChecks) {
    makeRsaSigner("checks", 11, -1, 30);
    const std::string attached = opensslSign("checks", "checks", false);
    const std::string detached = opensslSign("checks", "checks", true);
    // Each argument check raises code 2 with its own message before any signature is looked at.
    EXPECT_EQ(outcomeOf([&] { verify("", "", {g_rsa.caPem}); }), "2: CMS is empty");
    EXPECT_EQ(outcomeOf([&] { verify(attached, "checks", {g_rsa.caPem}); }),
              "2: Signed data is passed in both CMS and options");
    EXPECT_EQ(outcomeOf([&] { verify(detached, "", {g_rsa.caPem}); }),
              "2: No signed was passed data in CMS or options");
    // An attached CMS checked with no anchors raises 12.
    EXPECT_EQ(codeOf([&] { verify(attached, "", {}); }), 12);
    // "@@@@" is not Base64 and gives 32; "AAAA" is valid Base64 whose bytes are not a CMS, and
    // only a nonzero code is required for it.
    EXPECT_EQ(codeOf([&] { verify("@@@@", "", {g_rsa.caPem}); }), 32);
    EXPECT_NE(codeOf([&] { verify("AAAA", "", {g_rsa.caPem}); }), 0);
    // Given certificates are the only place the signer is looked for.
    EXPECT_EQ(outcomeOf([&] { verify(attached, "", {g_rsa.caPem}, {}, {}, {g_rsa.caPem}); }),
              "2: Signer's certificate not found");
    EXPECT_TRUE(
        verify(attached, "", {g_rsa.caPem}, {}, {}, {coretest::readText(path("checks.pem"))}));
    // Calls the core directly because the helper always uses kSlot; slot 99 raises 3.
    EXPECT_EQ(outcomeOf([&] { core().verify(99, attached, "", {}, {g_rsa.caPem}, {}, {}); }), "3");
}

// A token failure while the content is hashed on the token must not read as "not valid": the
// engine's reason for CKR_CRYPTOKI_ALREADY_INITIALIZED has the number of CMS's "content verify
// error".
TEST_F(CoreVerifyTest, ATokenFailureWhileHashingIsAnErrorNotAnInvalidSignature) {
    // The signature is made on a healthy core; only the verify that follows runs with the fault in
    // place.
    const std::string anchor = g_token->pem(coretest::kGost256Id);
    const std::string signature =
        core().sign(coretest::kSlot, g_token->handle(coretest::kGost256Id), {}, "hashed on token",
                    "", boost::none, DATA_FORMAT_PLAIN, boost::none, {}, boost::none);
    // Reopens the core with a fault spec on C_DigestUpdate, so hashing on the token fails during
    // the next verify.
    coretest::reopenCore(*g_token, "C_DigestUpdate:1:0x191");
    const std::string outcome = outcomeOf([&] {
        verify(signature, "", {anchor}, {{"useHardwareHash", true}});
    });
    // The healthy core comes back before any expectation, so a failed check cannot leave the fault
    // in place for later tests.
    coretest::reopenCore(*g_token, "");
    EXPECT_EQ(outcome, "102");
    // The same signature verifies once the fault is gone, which shows the 102 came from the token
    // and not from the CMS.
    EXPECT_TRUE(verify(signature, "", {anchor}, {{"useHardwareHash", true}}));
}

// The token fails while it hashes for a verification: the content's digest, or a certificate's
// of the chain (a GOST CA and signer made by certtool). CMS and X509 see only a digest that did
// not come out; the page must get the device's error, never "not valid" or a chain error.
TEST_F(CoreVerifyTest, ATokenFailureUnderCmsIsTheDevicesError) {
    // Two signatures under test: the core's own, with the core's certificate as anchor, and a
    // certtool one whose signer certificate is checked against the certtool GOST CA.
    const std::string own =
        core().sign(coretest::kSlot, g_token->handle(coretest::kGost256Id), {}, "hashed on token",
                    "", boost::none, DATA_FORMAT_PLAIN, boost::none, {}, boost::none);
    const std::string ownAnchor = g_token->pem(coretest::kGost256Id);
    coretest::writeText(path("hw-data.txt"), "chain hashed on token");
    const coretest::RunResult made = coretest::runCommand(
        "cd '" + g_token->dir +
        "' && certtool --p7-sign --load-privkey gsigner.key --load-certificate gsigner.pem "
        "--infile hw-data.txt --outfile hw-chain.p7");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string chained = base64File(path("hw-chain.p7"));
    const std::string chainCa = coretest::readText(path("gca.pem"));

    // noChain turns off the certificate check, so the content digest is the only thing hashed on
    // the token; withChain also hashes for the chain, so a second C_DigestFinal call can hit a
    // certificate's digest.
    const Options noChain = {{"useHardwareHash", true}, {"verifyCertificate", false}};
    const Options withChain = {{"useHardwareHash", true}};
    // The rows hold references to the locals above, so those locals must be declared first and
    // must outlive the loop.
    const struct {
        const std::string& cms;
        const std::string& ca;
        const Options& options;
        const char* faults;
        const char* outcome;
    } rows[] = {
        // The content's digest fails at its end: was "not valid".
        {own, ownAnchor, withChain, "C_DigestFinal:1:0x30", "26"},
        {own, ownAnchor, noChain, "C_DigestFinal:1:0x32", "107"},
        {chained, chainCa, noChain, "C_DigestFinal:1:0x30", "26"},
        // The signer certificate's digest fails: was "certificate verification failed" (13), or
        // with the check repeated a signature failure of the certificate (41).
        {chained, chainCa, withChain, "C_DigestFinal:1:0x30", "26"},
        {chained, chainCa, withChain, "C_DigestFinal:2:0x30", "26"},
        {chained, chainCa, withChain, "C_DigestUpdate:1:0x32", "107"},
        {chained, chainCa, withChain, "C_DigestInit:1:0x30", "26"},
    };
    for (const auto& row : rows) {
        // Labels each failure with the fault spec of its row.
        SCOPED_TRACE(row.faults);
        coretest::reopenCore(*g_token, row.faults);
        // Stays empty only when verify throws before the assignment.
        std::string result;
        const std::string thrown = outcomeOf(
            [&] { result = verify(row.cms, "", {row.ca}, row.options) ? "true" : "false"; });
        coretest::reopenCore(*g_token, "");
        // If verify throws "26", result is empty and the thrown outcome is compared; if it returns
        // false, "false" is compared, which never matches a numeric outcome.
        EXPECT_EQ(result.empty() ? thrown : result, row.outcome);
        // On the healthy core every row verifies, so each expected code comes from the injected
        // fault.
        EXPECT_TRUE(verify(row.cms, "", {row.ca}, row.options));
    }
}
