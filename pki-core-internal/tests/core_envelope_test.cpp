// The core's CMS envelopes: RSA ones opened by openssl cms -decrypt and openssl cms -encrypt
// output opened by the core; GOST ones (RFC 4490 key transport, GOST 28147-89 content) round trip
// through every GOST key kind on the token and open with openssl cms -decrypt and the tvgost
// engine holding a software copy of the key. Also the recipient, cipher and key checks.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <sstream>
#include <string>
#include <vector>

#include "Exception.h"
#include "support/core_token_fixture.h"

using Bytes = std::vector<unsigned char>;
using Cipher = Pkcs11DeviceBase::CipherAlgorithm;
using coretest::outcomeOf;

namespace {

// Exercises QuorvexCore::cmsEncrypt and cmsDecrypt against one token shared by the whole suite,
// created in SetUpTestSuite and dropped in TearDownTestSuite. The results are compared with
// openssl cms in both directions, and the rejected recipients, ciphers and keys are checked. The
// fixture helpers map key ids to recipient certificate PEMs, write base64 envelopes out as DER
// files in the token folder, and return plaintext as strings. asn1Lines turns openssl asn1parse
// listings into depth, length and description records, so the GOST test can check the envelope's
// structure by position.
std::unique_ptr<coretest::CoreToken> g_token;

class CoreEnvelopeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_token = coretest::makeCoreToken("core-envelope"); }
    static void TearDownTestSuite() { coretest::dropCoreToken(g_token); }
    // If suite setup failed, every test stops here instead of dereferencing a null token.
    void SetUp() override { ASSERT_TRUE(g_token); }
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the queue"; }

    static QuorvexCore& core() { return *g_token->core; }
    static std::string path(const std::string& name) { return g_token->dir + "/" + name; }

    // Each id becomes its certificate PEM. The key handle argument is always empty:
    // RecipientCipherAndKeyChecks shows a non-empty handle is rejected with code 2.
    static std::string encrypt(const std::vector<std::string>& ids, const std::string& data,
                               const boost::optional<Cipher>& cipher = boost::none,
                               const QuorvexCore::Options& options = {}) {
        std::vector<std::string> recipients;
        for (const std::string& id : ids) {
            recipients.push_back(g_token->pem(id));
        }
        return core().cmsEncrypt(coretest::kSlot, "", recipients, data, cipher, options);
    }

    // The string is built from iterators, so embedded zero bytes in the plaintext survive.
    static std::string decrypt(const std::string& id, const std::string& envelope) {
        const Bytes plain = core().cmsDecrypt(coretest::kSlot, id, envelope);
        return std::string(plain.begin(), plain.end());
    }

    static std::string writeDer(const std::string& base64, const std::string& name) {
        coretest::writeBytes(path(name), Base64::decode<Bytes>(base64));
        return path(name);
    }
};

// The lines of "openssl asn1parse" output as (depth, length, what) triples.
struct Asn1Line {
    int depth;
    long length;
    std::string what;
};

// Parses asn1parse lines. For example, "  0:d=0  hl=4 l= 812 cons: SEQUENCE" gives depth 0, length
// 812 and " SEQUENCE". The colon searched for is the first one after " l=", so a primitive line
// keeps its value, as in " OBJECT :1.2.643...". The leading space keeps " l=" from matching inside
// "hl=". Lines lacking any marker are skipped.
std::vector<Asn1Line> asn1Lines(const std::string& printed) {
    std::vector<Asn1Line> lines;
    std::istringstream in(printed);
    std::string line;
    while (std::getline(in, line)) {
        const size_t d = line.find("d=");
        const size_t l = line.find(" l=");
        const size_t colon = line.find(':', l);
        if (d == std::string::npos || l == std::string::npos || colon == std::string::npos) {
            continue;
        }
        lines.push_back({std::atoi(line.c_str() + d + 2), std::atol(line.c_str() + l + 3),
                         line.substr(colon + 1)});
    }
    return lines;
}

bool mentions(const Asn1Line& line, const std::string& text) {
    return line.what.find(text) != std::string::npos;
}

}  // namespace

TEST_F(CoreEnvelopeTest, RsaEnvelopesOpenWithOpensslAndOpensslsOpenWithTheCore) {
    const std::string data = "secret for RSA\n\x01\x02";
    coretest::writeText(path("rsa.pem"), g_token->pem(coretest::kRsaId));
    // Core envelopes under each AES size must open with openssl using the software copy of the RSA
    // key, and also with the core itself.
    for (const Cipher cipher :
         {Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128, Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192,
          Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256}) {
        const std::string envelope = encrypt({coretest::kRsaId}, data, cipher);
        const coretest::RunResult opened = coretest::runCommand(
            "openssl cms -decrypt -binary -inform DER -in '" + writeDer(envelope, "rsa.env") +
            "' -inkey '" + path("rsa.key") + "' -recip '" + path("rsa.pem") + "' -out '" +
            path("rsa.out") + "'");
        EXPECT_EQ(opened.status, 0) << cipher << "\n" << opened.output;
        EXPECT_EQ(coretest::readText(path("rsa.out")), data) << cipher;
        EXPECT_EQ(decrypt(coretest::kRsaId, envelope), data) << cipher;
    }
    coretest::writeText(path("plain.txt"), data);
    // The reverse direction includes -des3, a cipher the core is not asked to produce here.
    // decrypt takes base64 text, hence base64Of.
    for (const char* cipher : {"-aes128", "-aes256", "-des3"}) {
        const coretest::RunResult made = coretest::runCommand(
            std::string("openssl cms -encrypt -binary -outform DER ") + cipher + " -in '" +
            path("plain.txt") + "' -out '" + path("openssl.env") + "' '" + path("rsa.pem") + "'");
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string text = coretest::base64Of(coretest::readBytes(path("openssl.env")));
        EXPECT_EQ(decrypt(coretest::kRsaId, text), data) << cipher;
    }
}

TEST_F(CoreEnvelopeTest, GostEnvelopesRoundTripForEveryKeyKind) {
    // 3000 bytes spans many cipher blocks. The four ids cover the 2001, 2012-256 and 2012-512
    // token keys and the software GOST key.
    const std::string data(3000, 'g');
    for (const char* id : {coretest::kGost2001Id, coretest::kGost256Id, coretest::kGost512Id,
                           coretest::kSoftGostId}) {
        const std::string envelope = encrypt({id}, data);
        EXPECT_EQ(decrypt(id, envelope), data) << id;
    }
    // One envelope for several recipients opens with each key.
    const std::string shared = encrypt({coretest::kGost256Id, coretest::kGost512Id}, "shared");
    EXPECT_EQ(decrypt(coretest::kGost256Id, shared), "shared");
    EXPECT_EQ(decrypt(coretest::kGost512Id, shared), "shared");
    // Base64 data is decoded first.
    EXPECT_EQ(decrypt(coretest::kGost256Id,
                      encrypt({coretest::kGost256Id}, "AAEC/w==", boost::none, {{"base64", true}})),
              std::string("\x00\x01\x02\xff", 4));
}

TEST_F(CoreEnvelopeTest, GostEnvelopesOpenWithOpensslAndTheEngineAndFollowRfc4490) {
    // The UTF-8 Cyrillic text is compared byte for byte with what openssl writes out.
    const std::string data = "ГОСТ envelope for the software copy";
    const std::string envelope = encrypt({coretest::kSoftGostId}, data);
    const std::string der = writeDer(envelope, "gost.env");
    coretest::writeText(path("soft.pem"), g_token->pem(coretest::kSoftGostId));
    const coretest::RunResult opened =
        coretest::runCommand("openssl cms -decrypt -binary -engine '" + std::string(TVGOST_MODULE) +
                             "' -inform DER -in '" + der + "' -inkey '" + g_token->softGostKeyPath +
                             "' -recip '" + path("soft.pem") + "' -out '" + path("gost.out") + "'");
    EXPECT_EQ(opened.status, 0) << opened.output;
    EXPECT_EQ(coretest::readText(path("gost.out")), data);

    // EnvelopedData, a key-transport recipient with the 2012-256 key's algorithm, GOST 28147-89
    // content encryption.
    const std::vector<Asn1Line> outer =
        asn1Lines(coretest::run("openssl asn1parse -inform DER -in '" + der + "'"));
    // outer.size() marks "not found". asn1parse prints either the algorithm's name or its dotted
    // OID, depending on whether OpenSSL knows it, so both forms are accepted.
    size_t keyAlgorithm = outer.size();
    for (size_t i = 0; i < outer.size(); ++i) {
        if (mentions(outer[i], "1.2.643.7.1.1.1.1") ||
            mentions(outer[i], "GOST R 34.10-2012 with 256")) {
            keyAlgorithm = i;
            break;
        }
    }
    ASSERT_LT(keyAlgorithm, outer.size());
    bool gostContent = false;
    // Content encryption is identified by name or OID anywhere in the listing, for the same
    // reason.
    for (const Asn1Line& line : outer) {
        gostContent =
            gostContent || mentions(line, "GOST 28147-89") || mentions(line, "1.2.643.2.2.21");
    }
    EXPECT_TRUE(gostContent);
    EXPECT_TRUE(mentions(outer[0], "SEQUENCE"));
    EXPECT_NE(coretest::run("openssl asn1parse -inform DER -in '" + der + "'")
                  .find("pkcs7-envelopedData"),
              std::string::npos);

    // The encrypted key: GostR3410-KeyTransport { { encryptedKey(32), mac(4) },
    // [0] { paramSet, [0] ephemeral key, ukm(8) } }.
    const std::string listing = coretest::run("openssl asn1parse -inform DER -in '" + der + "'");
    std::istringstream in(listing);
    std::string line;
    long offset = -1;
    bool afterAlgorithm = false;
    // The first OCTET STRING after the recipient's key algorithm is the encrypted key. The line
    // starts with its offset, as in "  412:d=5 ...", and atol stops at the colon.
    while (std::getline(in, line)) {
        if (line.find("1.2.643.7.1.1.1.1") != std::string::npos ||
            line.find("GOST R 34.10-2012 with 256") != std::string::npos) {
            afterAlgorithm = true;
        } else if (afterAlgorithm && line.find("OCTET STRING") != std::string::npos) {
            offset = std::atol(line.c_str());
            break;
        }
    }
    ASSERT_GE(offset, 0) << listing;
    // -strparse parses that OCTET STRING's contents as DER. This exposes the key-transport
    // structure, one record per element in the order of the comment above.
    const std::vector<Asn1Line> transport = asn1Lines(coretest::run(
        "openssl asn1parse -inform DER -in '" + der + "' -strparse " + std::to_string(offset)));
    // Index 2 is the 32-byte encryptedKey, 3 the 4-byte mac, 5 the parameter set OID and 6 the
    // ephemeral key. The ephemeral key's inner lines vary in number, so the 8-byte ukm is checked
    // as the last record.
    ASSERT_GE(transport.size(), 7u);
    EXPECT_TRUE(mentions(transport[0], "SEQUENCE"));
    EXPECT_TRUE(mentions(transport[1], "SEQUENCE"));
    EXPECT_TRUE(mentions(transport[2], "OCTET STRING"));
    EXPECT_EQ(transport[2].length, 32);
    EXPECT_TRUE(mentions(transport[3], "OCTET STRING"));
    EXPECT_EQ(transport[3].length, 4);
    EXPECT_TRUE(mentions(transport[4], "cont [ 0 ]"));
    EXPECT_TRUE(mentions(transport[5], "OBJECT"));
    EXPECT_TRUE(mentions(transport[6], "cont [ 0 ]"));
    EXPECT_TRUE(mentions(transport.back(), "OCTET STRING"));
    EXPECT_EQ(transport.back().length, 8);
}

TEST_F(CoreEnvelopeTest, OutputIsBase64InLinesOf64) {
    // 500 input bytes yield well over 128 base64 characters, so at least three lines are
    // guaranteed.
    const std::string envelope = encrypt({coretest::kGost256Id}, std::string(500, 'x'));
    ASSERT_FALSE(envelope.empty());
    EXPECT_EQ(envelope.back(), '\n');
    std::istringstream in(envelope);
    std::string line;
    std::vector<std::string> lines;
    // getline yields no empty line after the final '\n', so lines holds only real lines. A blank
    // last line would mean a doubled newline.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    ASSERT_GT(lines.size(), 2u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), 64u) << i;
    }
    EXPECT_LE(lines.back().size(), 64u);
    EXPECT_FALSE(lines.back().empty());
}

TEST_F(CoreEnvelopeTest, RecipientCipherAndKeyChecks) {
    using coretest::kGost256Id;
    using coretest::kRsaId;
    const auto aes = Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256;
    // The expected strings pair the error code with its comment, or give the code alone. The
    // RSA/GOST mix is rejected in both recipient orders.
    EXPECT_EQ(outcomeOf([&] {
                  encrypt({kRsaId, kGost256Id}, "x", aes);
              }),
              "2: Mix of recipients with RSA and GOST keys");
    EXPECT_EQ(outcomeOf([&] {
                  encrypt({kGost256Id, kRsaId}, "x");
              }),
              "2: Mix of recipients with RSA and GOST keys");
    EXPECT_EQ(outcomeOf([&] { encrypt({kRsaId}, "x"); }),
              "2: Specify cipher algorithm for RSA keys");
    // Code 2 is returned without a comment for a GOST cipher with an RSA recipient, empty data, a
    // non-empty key handle and an empty certificate PEM.
    EXPECT_EQ(
        outcomeOf([&] { encrypt({kRsaId}, "x", Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147); }),
        "2");
    EXPECT_EQ(outcomeOf([&] { encrypt({kGost256Id}, "x", aes); }),
              "2: Do not specify cipher algorithm for GOST keys");
    EXPECT_EQ(outcomeOf([&] { encrypt({kGost256Id}, ""); }), "2");
    EXPECT_EQ(outcomeOf([&] {
                  core().cmsEncrypt(coretest::kSlot, g_token->handle(kGost256Id),
                                    {g_token->pem(kGost256Id)}, "x", boost::none, {});
              }),
              "2");
    EXPECT_EQ(
        outcomeOf([&] { core().cmsEncrypt(coretest::kSlot, "", {""}, "x", boost::none, {}); }),
        "2");

    const std::string gostEnvelope = encrypt({kGost256Id}, "for GOST");
    // A GOST 2012-256 envelope refuses the RSA key and the 2012-512 key as 94, and refuses a key
    // without CKA_DERIVE as 29. Empty input gives 2, and the non-base64 "!!" gives code 32.
    EXPECT_EQ(outcomeOf([&] { decrypt(kRsaId, gostEnvelope); }), "94: Wrong key algorithm");
    EXPECT_EQ(outcomeOf([&] { decrypt(coretest::kGost512Id, gostEnvelope); }),
              "94: Wrong key algorithm");
    EXPECT_EQ(outcomeOf([&] { decrypt(coretest::kSignOnlyId, gostEnvelope); }),
              "29: CKA_DERIVE must be set to CK_TRUE");
    EXPECT_EQ(outcomeOf([&] { decrypt(kGost256Id, ""); }), "2");
    EXPECT_EQ(coretest::codeOf([&] { decrypt(kGost256Id, "!!"); }), 32);
    // A signature is no envelope.
    const std::string signature =
        core().sign(coretest::kSlot, g_token->handle(kGost256Id), {}, "x", "", boost::none,
                    DATA_FORMAT_PLAIN, boost::none, {}, boost::none);
    // A SignedData message made with the same key must not pass through cmsDecrypt with outcome
    // "none".
    EXPECT_NE(outcomeOf([&] { decrypt(kGost256Id, signature); }), "none");
}
