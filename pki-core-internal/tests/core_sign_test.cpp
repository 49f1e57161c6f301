// The core's signing operations with keys on the software token: GOST signatures (2001,
// 2012-256, 2012-512; attached, detached, co-signed) judged by certtool --p7-verify, RSA ones by
// openssl cms -verify, the option and argument checks in their order, authentication over token
// randomness, and a time-stamped signature from the loopback authority.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>

#include <string>
#include <vector>

#include "Exception.h"
#include "support/core_token_fixture.h"
#include "support/loopback_tsa.h"

using Bytes = std::vector<unsigned char>;
using Hash = Pkcs11DeviceBase::HashAlgorithm;
using Options = QuorvexCore::Options;
using coretest::outcomeOf;

namespace {

// Shared by every test in the suite: the software token and its core, made once in SetUpTestSuite
// and dropped in TearDownTestSuite, so a test that logs out must log back in before it ends.
std::unique_ptr<coretest::CoreToken> g_token;
// The running loopback time-stamp authority; resetting the pointer in TearDownTestSuite ends it.
std::unique_ptr<coretest::ChildProcess> g_tsa;
// Lives inside the token's directory and holds the authority's files, among them ca.crt and
// other-ca.crt, which the time-stamp test reads.
std::string g_tsaDir;
// Base URL the authority answers on; the time-stamp test appends "/tsp" to it.
std::string g_tsaBase;

// Bundles the arguments of QuorvexCore::sign so a case can be written as a brace list such as {id,
// data, "", options}, with the rarer fields (hash, eContentType, tsp, certificates) set
// afterwards.
struct SignCall {
    SignCall(std::string keyId, std::string text, std::string message = "", Options flags = {},
             DataFormat dataFormat = DATA_FORMAT_PLAIN)
        : id(std::move(keyId)),
          data(std::move(text)),
          cms(std::move(message)),
          options(std::move(flags)),
          format(dataFormat) {}

    std::string id;
    std::string data;
    // Base64 of an existing CMS message to co-sign; empty starts a new message.
    std::string cms;
    Options options;
    DataFormat format = DATA_FORMAT_PLAIN;
    boost::optional<Hash> hash;
    boost::optional<std::string> eContentType;
    boost::optional<TspOptions> tsp;
    std::vector<std::string> certificates;
    std::string handle;  // the id's certificate when empty
};

class CoreSignTest : public ::testing::Test {
protected:
    // The TSA directory is created before the authority starts, and the suite stops at the
    // assertion if the authority reports no base URL.
    static void SetUpTestSuite() {
        g_token = coretest::makeCoreToken("core-sign");
        g_tsaDir = g_token->dir + "/tsa";
        coretest::run("mkdir -p '" + g_tsaDir + "'");
        g_tsa = std::make_unique<coretest::ChildProcess>();
        g_tsaBase = coretest::startLoopbackTsa(g_tsaDir, TV_TSA_SERVER, *g_tsa);
        ASSERT_FALSE(g_tsaBase.empty());
    }
    static void TearDownTestSuite() {
        // The authority is stopped before the token is dropped; its files sit under the token's
        // directory.
        g_tsa.reset();
        coretest::dropCoreToken(g_token);
    }
    void SetUp() override {
        ASSERT_TRUE(g_token);
        // An HTTP client that honours these variables would otherwise send the loopback
        // authority's requests through a proxy.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
    }
    // Each test must leave the OpenSSL error queue empty, which is why a test that expects
    // failures clears it at its end.
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the queue"; }

    static QuorvexCore& core() { return *g_token->core; }

    static std::string sign(const SignCall& c) {
        // An empty handle falls back to the token's handle for the key id, so most calls name only
        // the id.
        const std::string handle = c.handle.empty() ? g_token->handle(c.id) : c.handle;
        return core().sign(coretest::kSlot, handle, c.certificates, c.data, c.cms, c.hash, c.format,
                           c.eContentType, c.options, c.tsp);
    }

    static std::string path(const std::string& name) { return g_token->dir + "/" + name; }

    // Decodes the core's Base64 output to DER under a fixed name in the token directory and
    // returns that path; a later call with the same name overwrites the file.
    static std::string writeSignature(const std::string& base64, const std::string& name) {
        coretest::writeBytes(path(name), Base64::decode<Bytes>(base64));
        return path(name);
    }

    // certtool's verdict on the core's Base64 signature, trusting the certificates of the ids.
    static coretest::RunResult certtool(const std::string& signature,
                                        const std::vector<std::string>& ids,
                                        const std::string* data = nullptr) {
        // The PEMs of all the ids are joined into one file, so a co-signed message can be checked
        // against every signer's certificate at once.
        std::string anchors;
        for (const std::string& id : ids) {
            anchors += g_token->pem(id);
        }
        coretest::writeText(path("anchors.pem"), anchors);
        std::string command =
            "certtool --p7-verify --verify-allow-broken --inder "
            "--load-ca-certificate '" +
            path("anchors.pem") + "' --infile '" + writeSignature(signature, "signature.p7") + "'";
        // With data given, certtool checks a detached signature against that file; without it, the
        // signature must carry its own content.
        if (data != nullptr) {
            coretest::writeText(path("data.bin"), *data);
            command += " --load-data '" + path("data.bin") + "'";
        }
        return coretest::runCommand(command);
    }

    static coretest::RunResult opensslVerify(const std::string& signature,
                                             const std::string* data = nullptr) {
        // The RSA CA is written on each call so the check does not depend on earlier tests.
        coretest::writeText(path("rsa-ca.pem"), coretest::toPem(g_token->rsaCa.get()));
        // -binary keeps the content byte for byte, and on success -out writes the embedded content
        // to content.out, which the RSA test compares with the signed text.
        std::string command = "openssl cms -verify -binary -inform DER -in '" +
                              writeSignature(signature, "signature.der") + "' -CAfile '" +
                              path("rsa-ca.pem") + "' -out '" + path("content.out") + "'";
        if (data != nullptr) {
            coretest::writeText(path("data.bin"), *data);
            command += " -content '" + path("data.bin") + "'";
        }
        return coretest::runCommand(command);
    }

    static openssl::CmsContentInfoPtr parse(const std::string& signature) {
        const Bytes der = Base64::decode<Bytes>(signature);
        return openssl::CmsContentInfoPtr(deserializeOpensslObject(d2i_CMS_ContentInfo, der));
    }

    // No bounds check: an index past the last signer gives whatever sk_CMS_SignerInfo_value
    // returns for it.
    static CMS_SignerInfo* signerAt(CMS_ContentInfo* cms, int index) {
        return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), index);
    }
};

const char* const kGostIds[] = {coretest::kGost2001Id, coretest::kGost256Id, coretest::kGost512Id};
// Several signing options are refused unless addSignTime is true, so this set is the usual base
// for cases that add them.
const Options kSignTime = {{"addSignTime", true}};

}  // namespace

TEST_F(CoreSignTest, GostTokenSignaturesVerifyWithCerttool) {
    const std::string data = "документ для подписи\n";
    for (const char* id : kGostIds) {
        // Each of the three GOST keys signs with and without a signing time, in attached and
        // detached form: four signatures per key, twelve in all.
        for (const Options& options : {Options{}, kSignTime}) {
            const std::string attached = sign({id, data, "", options});
            const coretest::RunResult a = certtool(attached, {id});
            EXPECT_EQ(a.status, 0) << id << "\n" << a.output;
            EXPECT_EQ(CMS_is_detached(parse(attached).get()), 0);

            Options detachedOptions = options;
            detachedOptions["detached"] = true;
            const std::string detached = sign({id, data, "", detachedOptions});
            EXPECT_EQ(CMS_is_detached(parse(detached).get()), 1);
            const coretest::RunResult d = certtool(detached, {id}, &data);
            EXPECT_EQ(d.status, 0) << id << "\n" << d.output;
            // Differs from data only in its first letter, so the detached signature must fail
            // against it.
            const std::string changed = "Документ для подписи\n";
            EXPECT_NE(certtool(detached, {id}, &changed).status, 0) << id;
        }
    }
}

TEST_F(CoreSignTest, CoSignedGostSignaturesVerifyWithCerttool) {
    const std::string data = "co-signed";
    // Three signers in turn: the first call starts an attached message, and the next two pass no
    // data and the previous message, adding a signer over the content it already carries; the
    // third adds no signing time.
    const std::string first = sign({coretest::kGost256Id, data, "", kSignTime});
    const std::string second = sign({coretest::kGost512Id, "", first, kSignTime});
    const std::string third = sign({coretest::kGost2001Id, "", second});
    const auto cms = parse(third);
    EXPECT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())), 3);
    const coretest::RunResult result =
        certtool(third, {coretest::kGost256Id, coretest::kGost512Id, coretest::kGost2001Id});
    EXPECT_EQ(result.status, 0) << result.output;

    Options detached = kSignTime;
    detached["detached"] = true;
    // The detached chain passes the data again at each step, since the message carries no content.
    const std::string one = sign({coretest::kGost256Id, data, "", detached});
    const std::string two = sign({coretest::kGost512Id, data, one, detached});
    const coretest::RunResult both =
        certtool(two, {coretest::kGost256Id, coretest::kGost512Id}, &data);
    EXPECT_EQ(both.status, 0) << both.output;
    // A detached sign over the attached message first is refused with the quoted message.
    EXPECT_EQ(outcomeOf([&] {
                  sign({coretest::kGost512Id, data, first, kSignTime});
              }),
              "2: Can't add attached signature to detached or vice a versa");
}

TEST_F(CoreSignTest, RsaTokenSignaturesVerifyWithOpensslCms) {
    const std::string data = "RSA signed data";
    // SHA-1 is included; certtool is not used here, and openssl cms verifies each hash.
    for (const Hash hash : {Pkcs11DeviceBase::HASH_TYPE_SHA256, Pkcs11DeviceBase::HASH_TYPE_SHA512,
                            Pkcs11DeviceBase::HASH_TYPE_SHA1}) {
        SignCall attached{coretest::kRsaId, data, "", kSignTime};
        attached.hash = hash;
        const coretest::RunResult a = opensslVerify(sign(attached));
        EXPECT_EQ(a.status, 0) << hash << "\n" << a.output;
        // Only the attached form writes the content to content.out, so this read follows the
        // attached verification.
        EXPECT_EQ(coretest::readText(path("content.out")), data);

        SignCall detached{coretest::kRsaId, data, "", {{"detached", true}}};
        detached.hash = hash;
        const std::string signature = sign(detached);
        EXPECT_EQ(opensslVerify(signature, &data).status, 0) << hash;
        const std::string changed = data + ".";
        EXPECT_NE(opensslVerify(signature, &changed).status, 0) << hash;
    }
}

TEST_F(CoreSignTest, AttributesShowInOpensslsPrint) {
    SignCall call{coretest::kRsaId, "attributes", "", kSignTime};
    call.hash = Pkcs11DeviceBase::HASH_TYPE_SHA256;
    // The three extra attribute options each need addSignTime, which kSignTime supplies.
    call.options["addSystemInfo"] = true;
    call.options["addSecurityProductsInfo"] = true;
    call.options["addEssCert"] = true;
    const std::string signature = sign(call);
    const std::string printed = coretest::run("openssl cms -cmsout -print -inform DER -in '" +
                                              writeSignature(signature, "printed.der") + "'");
    // The printed structure must show each of these names and object identifiers, and must not
    // show SMIMECapabilities.
    for (const char* shown : {"1.2.643.2.74.2.1.1.1", "1.2.643.2.74.2.1.1.2", "signingTime",
                              "id-smime-aa-signingCertificateV2", "messageDigest"}) {
        EXPECT_NE(printed.find(shown), std::string::npos) << shown << "\n" << printed;
    }
    EXPECT_EQ(printed.find("SMIMECapabilities"), std::string::npos) << printed;
    EXPECT_EQ(opensslVerify(signature).status, 0);
}

TEST_F(CoreSignTest, FormatsOfTheData) {
    const std::string data = "base64 and hash forms";
    const std::string base64 = coretest::base64Of(Bytes(data.begin(), data.end()));
    // With DATA_FORMAT_BASE64 the core decodes the text before signing, so the embedded content
    // checked below is the plain text, not its Base64.
    const std::string signature =
        sign({coretest::kGost256Id, base64, "", kSignTime, DATA_FORMAT_BASE64});
    EXPECT_EQ(certtool(signature, {coretest::kGost256Id}).status, 0);
    const auto cms = parse(signature);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    ASSERT_TRUE(content != nullptr && *content != nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*content)->data), (*content)->length),
              data);

    // The hash form signs a digest the page computed (Streebog-256 by the GOST engine here).
    Bytes digest(32);
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length,
                         EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr),
              1);
    for (const Options& options :
         {Options{{"detached", true}}, Options{{"detached", true}, {"addSignTime", true}}}) {
        // Only detached options are used: the check test shows an attached signature over a hash
        // form is refused; certtool then checks the signature against the original text, not the
        // digest.
        const std::string hashed =
            sign({coretest::kGost256Id, coretest::hexText(digest), "", options, DATA_FORMAT_HASH});
        const coretest::RunResult result = certtool(hashed, {coretest::kGost256Id}, &data);
        EXPECT_EQ(result.status, 0) << result.output;
    }
}

TEST_F(CoreSignTest, ChecksComeInTheirOrder) {
    using coretest::kGost256Id;
    using coretest::kRsaId;
    const Hash sha256 = Pkcs11DeviceBase::HASH_TYPE_SHA256;
    // An attached message without a signing time, used as the existing CMS in the cases below.
    const std::string existing = sign({kGost256Id, "existing", ""});
    struct Case {
        const char* name;
        SignCall call;
        const char* expected;
    };
    auto withHash = [](SignCall call, Hash hash) {
        call.hash = hash;
        return call;
    };
    auto withType = [](SignCall call, const char* type) {
        call.eContentType = std::string(type);
        return call;
    };
    SignCall noHandle{kGost256Id, "x"};
    noHandle.handle = "";
    // Each case is built to fail exactly one check, or none; the expected strings are what
    // outcomeOf reports, with "none" for a call that goes through.
    const Case cases[] = {
        {"no data at all", {kGost256Id, "", ""}, "2"},
        {"hash form without data", {kGost256Id, "", existing, {}, DATA_FORMAT_HASH}, "2"},
        {"RSA without hash", {kRsaId, "x"}, "2: RSA key requires hash algorithm"},
        {"GOST with hash", withHash({kGost256Id, "x"}, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256),
         "2: Do not specify hash algorithm when using GOST keys"},
        {"hash form attached",
         {kGost256Id, "00:11", "", {}, DATA_FORMAT_HASH},
         "2: Signature must be detached if hash is provided"},
        {"system info without time",
         {kGost256Id, "x", "", {{"addSystemInfo", true}}},
         "2: addSystemInfo == true requires addSignTime == true"},
        {"products without time",
         {kGost256Id, "x", "", {{"addSecurityProductsInfo", true}}},
         "2: addSecurityProductsInfo == true require addSignTime == true"},
        {"ESS without time",
         {kGost256Id, "x", "", {{"addEssCert", true}}},
         "2: addEssCert == true require addSignTime == true"},
        {"hardware hash with RSA", withHash({kRsaId, "x", "", {{"useHardwareHash", true}}}, sha256),
         "2: Hardware hash is not supported for RSA keys"},
        {"content type of an existing message",
         withType({kGost256Id, "", existing, kSignTime}, "1.2.840.113549.1.7.1"),
         "2: Can't change content type of existing CMS"},
        {"other content type without time", withType({kGost256Id, "x"}, "1.2.643.2.74.7"),
         "2: Non-default eContentType requires signed timestamp"},
        {"data content type without time", withType({kGost256Id, "x"}, "1.2.840.113549.1.7.1"),
         "none"},
        {"other content type with time",
         withType({kGost256Id, "x", "", kSignTime}, "1.2.643.2.74.7"), "none"},
        {"co-signing over the existing content", {kGost256Id, "", existing}, "none"},
        {"unknown format", {kGost256Id, "x", "", {}, static_cast<DataFormat>(3)}, "2"},
        {"hash of another length",
         {kGost256Id, "00:11:22", "", {{"detached", true}}, DATA_FORMAT_HASH},
         "103"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { sign(c.call); }), c.expected) << c.name;
    }
    // "not base64!" as the existing message fails while it is being read; only the code prefix is
    // compared, not the message after it.
    EXPECT_EQ(outcomeOf([&] { sign({kGost256Id, "", "not base64!"}); }).substr(0, 3), "32:");
    EXPECT_EQ(outcomeOf([&] {
                  // Called directly, since SignCall::handle falls back to the id's handle when
                  // empty.
                  core().sign(coretest::kSlot, "", {}, "x", "", boost::none, DATA_FORMAT_PLAIN,
                              boost::none, {}, boost::none);
              }),
              "2");
    EXPECT_EQ(outcomeOf([&] {
                  // Slot 99 is not the test slot.
                  core().sign(99, g_token->handle(kGost256Id), {}, "x", "", boost::none,
                              DATA_FORMAT_PLAIN, boost::none, {}, boost::none);
              }),
              "3");
    // Failing calls above can leave OpenSSL errors, which TearDown would otherwise report.
    ERR_clear_error();
}

TEST_F(CoreSignTest, ExtraCertificatesTravelWithTheSignature) {
    SignCall call{coretest::kRsaId, "with the CA", "", kSignTime};
    call.hash = Pkcs11DeviceBase::HASH_TYPE_SHA256;
    // Extra certificates are given as PEM text.
    call.certificates = {coretest::toPem(g_token->rsaCa.get())};
    const auto cms = parse(sign(call));
    const openssl::X509StackPtr certificates(CMS_get1_certs(cms.get()));
    // Two certificates: the signer's own one and the CA passed in.
    EXPECT_EQ(sk_X509_num(certificates.get()), 2);

    // With addUserCertificate false the message carries only the extra certificates, so the one
    // left must be the CA itself.
    call.options["addUserCertificate"] = false;
    const auto bare = parse(sign(call));
    const openssl::X509StackPtr onlyCa(CMS_get1_certs(bare.get()));
    ASSERT_EQ(sk_X509_num(onlyCa.get()), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(onlyCa.get(), 0), g_token->rsaCa.get()), 0);
}

TEST_F(CoreSignTest, AuthenticateSignsTheTextFollowedByTokenRandomness) {
    const std::string text = "login challenge ";
    std::string previous;
    // Two rounds, so the second content can be compared with the first and must differ.
    for (int round = 0; round < 2; ++round) {
        const std::string signature =
            core().authenticate(coretest::kSlot, g_token->handle(coretest::kGost512Id), text);
        const auto cms = parse(signature);
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        ASSERT_TRUE(content != nullptr && *content != nullptr);
        const std::string signedText(reinterpret_cast<const char*>((*content)->data),
                                     (*content)->length);
        // The token appends 95 characters; in the colon-separated hex form hexText produces (three
        // characters per byte less the last colon), 32 × 3 − 1 = 95, so 32 bytes, which fromHex
        // must parse.
        ASSERT_EQ(signedText.size(), text.size() + 95);
        EXPECT_EQ(signedText.compare(0, text.size(), text), 0);
        EXPECT_NO_THROW(fromHex<Bytes>(signedText.substr(text.size())));
        EXPECT_NE(signedText, previous);
        previous = signedText;
        // A negative count means the signer has no signed attributes at all, unlike sign with
        // addSignTime.
        EXPECT_LT(CMS_signed_get_attr_count(signerAt(cms.get(), 0)), 0);
        const openssl::X509StackPtr certificates(CMS_get1_certs(cms.get()));
        // Only the signer's certificate is carried.
        EXPECT_EQ(sk_X509_num(certificates.get()), 1);
        const coretest::RunResult result = certtool(signature, {coretest::kGost512Id});
        EXPECT_EQ(result.status, 0) << result.output;
    }
    EXPECT_EQ(outcomeOf([&] {
                  // authenticate takes no hash, so an RSA key fails the same hash rule as sign.
                  core().authenticate(coretest::kSlot, g_token->handle(coretest::kRsaId), text);
              }),
              "2: RSA key requires hash algorithm");
    EXPECT_EQ(outcomeOf([&] { core().authenticate(coretest::kSlot, "", text); }), "2");
    EXPECT_EQ(outcomeOf([&] {
                  core().authenticate(coretest::kSlot, g_token->handle(coretest::kGost512Id), "");
              }),
              "2");
}

TEST_F(CoreSignTest, ATimeStampedSignatureCarriesOneTokenThatOpensslAccepts) {
    TspOptions tsp;
    tsp.url = g_tsaBase + "/tsp";
    tsp.digestAlg = Pkcs11DeviceBase::HASH_TYPE_SHA256;
    // The switch sets the "cert" entry of the request's switches; the token below is checked
    // against ca.crt, which is handed over as caCertificates.
    tsp.switches["cert"] = true;
    tsp.caCertificates = {coretest::readText(g_tsaDir + "/ca.crt")};
    SignCall call{coretest::kGost256Id, "stamped", "", kSignTime};
    call.tsp = tsp;
    const auto cms = parse(sign(call));
    CMS_SignerInfo* signer = signerAt(cms.get(), 0);
    // The time-stamp token must be the only unsigned attribute.
    ASSERT_EQ(CMS_unsigned_get_attr_count(signer), 1);
    const int at = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
    ASSERT_GE(at, 0);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(signer, at), 0);
    ASSERT_EQ(ASN1_TYPE_get(value), V_ASN1_SEQUENCE);
    // The token is the whole SEQUENCE inside the attribute, written as DER for openssl ts.
    coretest::writeBytes(path("token.der"),
                         Bytes(value->value.sequence->data,
                               value->value.sequence->data + value->value.sequence->length));
    // The time stamp covers the signer's signature value, so openssl ts -verify checks the token's
    // imprint against these bytes.
    const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
    coretest::writeBytes(path("value.bin"),
                         Bytes(signature->data, signature->data + signature->length));
    const coretest::RunResult verified = coretest::runCommand(
        "openssl ts -verify -token_in -in '" + path("token.der") + "' -data '" + path("value.bin") +
        "' -CAfile '" + g_tsaDir + "/ca.crt'");
    EXPECT_EQ(verified.status, 0) << verified.output;

    // The token is checked against the device's and the page's authorities before it is used.
    tsp.caCertificates = {coretest::readText(g_tsaDir + "/other-ca.crt")};
    call.tsp = tsp;
    EXPECT_EQ(outcomeOf([&] { sign(call); }), "53");
}

TEST_F(CoreSignTest, ALoggedOutTokenSignsNothing) {
    core().logout(coretest::kSlot);
    EXPECT_EQ(outcomeOf([&] { sign({coretest::kGost256Id, "x"}); }), "19");
    EXPECT_EQ(outcomeOf([&] {
                  core().authenticate(coretest::kSlot, g_token->handle(coretest::kGost256Id), "x");
              }),
              "19");
    // Logging back in leaves the shared token usable for later tests, and a sign call must then
    // succeed again.
    core().login(coretest::kSlot, coretest::kUserPin);
    EXPECT_NO_THROW(sign({coretest::kGost256Id, "x"}));
}
