// The page's cmsEncrypt, cmsDecrypt, digest and derive over the software token: envelopes opened
// by openssl cms and openssl's envelopes opened by the page, GOST envelopes round trip, decrypted
// content judged as text by Python's strict UTF-8 decoder, digests against rhash and openssl dgst,
// key agreement against RFC 7836 and nettle's VKO; and one table of the refusals of these members
// and of rawSign and authenticate.
#include "Util.h"
#include "support/nettle_gost.h"
#include "TokenOpsPageFixture.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using pagetest::State;

// Helpers that write into the suite's folder under fixed names. Each call overwrites the files of
// the previous one, so a result must be used before the next call.
class EncryptionMembersTest : public pagetest::TokenOpsPageTest {
protected:
    static std::string writeDer(const std::string& base64, const std::string& name) {
        // Decodes the Base64 text to raw bytes, so openssl gets DER and not text.
        coretest::writeBytes(path(name), Base64::decode<Bytes>(base64));
        return path(name);
    }

    // What openssl cms -decrypt makes of an envelope for the RSA key; empty when it fails.
    static std::string opensslOpens(const std::string& envelope) {
        // -binary leaves the content's bytes as they are, line ends included. -recip picks the RSA
        // certificate's recipient entry out of the envelope.
        const coretest::RunResult opened = coretest::runCommand(
            "openssl cms -decrypt -binary -inform DER -in '" + writeDer(envelope, "page.env") +
            "' -inkey '" + path("04.key") + "' -recip '" + path("04.pem") + "' -out '" +
            path("page.out") + "'");
        EXPECT_EQ(opened.status, 0) << opened.output;
        // On failure the test is marked failed and an empty text is returned, which no case's
        // expected content equals.
        return opened.status == 0 ? coretest::readText(path("page.out")) : std::string();
    }

    // An envelope of the bytes for the RSA certificate, made by openssl cms -encrypt.
    static std::string opensslEnvelope(const std::string& content) {
        // content.bin is left in place on purpose: OpensslEnvelopesOpenAsTextOnlyWhenTheyAreText
        // reads it again for its UTF-8 check.
        coretest::writeText(path("content.bin"), content);
        const coretest::RunResult made = coretest::runCommand(
            "openssl cms -encrypt -binary -aes256 -outform DER -in '" + path("content.bin") +
            "' -out '" + path("openssl.env") + "' '" + path("04.pem") + "'");
        EXPECT_EQ(made.status, 0) << made.output;
        return coretest::base64Of(coretest::readBytes(path("openssl.env")));
    }
};

}  // namespace

TEST_F(EncryptionMembersTest, EnvelopesForRsaOpenWithOpensslCms) {
    const std::string rsa = pem(coretest::kRsaId);
    // Mixes non-ASCII UTF-8 with a trailing newline, so any change of bytes or line end would make
    // the comparison fail.
    const std::string data = "page secret — текст\n";
    // One recipient as a text: nothing to read first, settled when the method returns.
    const auto direct =
        invoke("cmsEncrypt", {0, "", rsa, data, FB::VariantMap{{"cipherAlgorithm", 16}}});
    ASSERT_EQ(direct->state(), State::resolved) << direct->message();
    EXPECT_EQ(opensslOpens(direct->value().convert_cast<std::string>()), data);

    // Recipients as a page array, read on the browser thread first; Base64 data.
    const FB::variant recipients = array({rsa});
    const FB::VariantMap options{{"cipherAlgorithm", 4}, {"base64", true}};
    const auto posted = invoke("cmsEncrypt", {0, "", recipients, "AAEC/w==", options});
    // The first call only shows that reading the page array keeps the call pending. The identical
    // call made through text, which pumps the host, is the one that gets checked.
    EXPECT_EQ(posted->state(), State::pending);
    const std::string envelope = text("cmsEncrypt", {0, "", recipients, "AAEC/w==", options});
    // With base64 set, the decoded bytes are what get enveloped, including the zero and high bytes
    // shown.
    EXPECT_EQ(opensslOpens(envelope), std::string("\x00\x01\x02\xff", 4));
}

TEST_F(EncryptionMembersTest, OpensslEnvelopesOpenAsTextOnlyWhenTheyAreText) {
    const struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"ASCII", "plain text\r\n"},
        {"Cyrillic and a symbol", "ГОСТ Р 34.10 — €"},
        {"four-byte character", "\xf0\x9f\x94\x91 key"},
        {"zero byte", std::string("a\0b", 3)},
        {"Latin-1", "caf\xe9"},
        {"overlong slash", "\xc0\xaf"},
        {"surrogate", "\xed\xa0\x80"},
        {"cut short", "abc\xe2\x82"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"lone continuation", "\x80"},
    };
    for (const Case& c : cases) {
        // Must run before the isText check, because that check reads the content.bin this call
        // writes.
        const std::string envelope = opensslEnvelope(c.content);
        // Python's strict decoder judges whether the bytes are UTF-8 text.
        const bool isText = c.content.find('\0') == std::string::npos &&
                            coretest::runCommand(
                                "/usr/bin/python3 -c 'import sys; "
                                "sys.stdin.buffer.read().decode(\"utf-8\")' < '" +
                                path("content.bin") + "'")
                                    .status == 0;
        // With no options, the decrypted content is returned as text.
        const auto asText = invoke("cmsDecrypt", {0, coretest::kRsaId, envelope, FB::VariantMap{}});
        const std::string ended = outcome(asText);
        if (isText) {
            ASSERT_EQ(asText->state(), State::resolved) << c.what << ": " << ended;
            EXPECT_EQ(asText->value().convert_cast<std::string>(), c.content) << c.what;
        } else {
            EXPECT_EQ(asText->state(), State::rejected) << c.what;
            EXPECT_EQ(asText->message(), "2") << c.what;
        }
        // As Base64 every content comes back whole.
        const std::string base64 =
            text("cmsDecrypt", {0, coretest::kRsaId, envelope, FB::VariantMap{{"base64", true}}});
        EXPECT_EQ(Base64::decode<std::string>(base64), c.content) << c.what;
    }
}

TEST_F(EncryptionMembersTest, GostEnvelopesRoundTrip) {
    // 2000 bytes, large enough to exercise more than one short block of content.
    const std::string data(2000, 'g');
    const std::string single =
        text("cmsEncrypt", {0, "", pem(coretest::kGost2001Id), data, FB::VariantMap{}});
    EXPECT_EQ(text("cmsDecrypt", {0, coretest::kGost2001Id, single, FB::VariantMap{}}), data);

    // One envelope for two GOST recipients, passed as a page array. Each key must open it alone.
    const auto recipients = array({pem(coretest::kGost256Id), pem(coretest::kGost512Id)});
    const std::string shared = text("cmsEncrypt", {0, "", recipients, "shared", FB::VariantMap{}});
    for (const char* id : {coretest::kGost256Id, coretest::kGost512Id}) {
        EXPECT_EQ(text("cmsDecrypt", {0, id, shared, FB::VariantMap{}}), "shared") << id;
    }
    // The 2001 key is no recipient of it.
    EXPECT_EQ(call("cmsDecrypt", {0, coretest::kGost2001Id, shared, FB::VariantMap{}})
                  .rfind("rejected ", 0),
              0u);
}

TEST_F(EncryptionMembersTest, DigestsMatchRhashAndOpensslDgst) {
    const std::string data = "digest me — ГОСТ";
    coretest::writeText(path("digest.txt"), data);
    const std::string file = " '" + path("digest.txt") + "'";
    const struct Case {
        int hashType;
        const char* tool;
        bool gost2012;
    } cases[] = {
        {1, "rhash --gost94-cryptopro", false}, {2, "rhash --gost12-256", true},
        {4, "rhash --gost12-512", true},        {8, "openssl dgst -r -md5", false},
        {16, "openssl dgst -r -sha1", false},   {32, "openssl dgst -r -sha256", false},
        {48, "openssl dgst -r -sha384", false}, {64, "openssl dgst -r -sha512", false},
    };
    // The same bytes as data, used for the base64 variant of each case.
    const std::string base64 = coretest::base64Of(Bytes(data.begin(), data.end()));
    for (const Case& c : cases) {
        // rhash and openssl dgst -r both print the hex digest first on the line, so the first word
        // is the expected value.
        const std::string expected = coretest::firstWord(coretest::run(c.tool + file));
        // MD5 is the shortest digest here at 32 hex characters. Shorter output means the tool
        // failed.
        ASSERT_GE(expected.size(), 32u) << c.tool;
        EXPECT_EQ(coretest::plainHex(text("digest", {0, c.hashType, data, FB::VariantMap{}})),
                  expected)
            << c.tool;
        // The option is given as the text "yes"; the expectation treats it like true.
        EXPECT_EQ(coretest::plainHex(
                      text("digest", {0, c.hashType, base64, FB::VariantMap{{"base64", "yes"}}})),
                  expected)
            << c.tool;
        // Only the 2012 hashes are also checked with the token's hashing.
        if (c.gost2012) {
            // Streebog has no parameters: the token's digest is the same.
            EXPECT_EQ(
                coretest::plainHex(text(
                    "digest", {0, c.hashType, data, FB::VariantMap{{"useHardwareHash", true}}})),
                expected)
                << c.tool;
        }
    }
}

TEST_F(EncryptionMembersTest, DeriveAgreesWithRfc7836AndNettlesVko) {
    // Turns a plain hex constant into the form hexText produces, the form derive takes for keys
    // and ukm.
    const auto pairs = [](const char* hex) { return coretest::hexText(coretest::hexBytes(hex)); };
    EXPECT_EQ(
        coretest::plainHex(text("derive", {0, coretest::kRfcVkoId, pairs(coretest::kRfcPublicB),
                                           FB::VariantMap{{"ukm", pairs(coretest::kRfcUkm)}}})),
        coretest::kRfcKek256);

    // Fixed, so the peer's public value and the agreed key are the same on every run.
    const char* scalar = "1D2C3B4A5968778695A4B3C2D1E0F0E1D2C3B4A5968778695A4B3C2D1E0F0E";
    // held owns the certificate, and the raw pointer stays valid only while held lives. From the
    // next line on, the local name hides the fixture's certificate().
    const openssl::X509Ptr held = certificate(coretest::kGost256Id);
    X509* const certificate = held.get();
    // Without "ukm" the page's keying material is 00:00:00:00:00:00:00:01.
    const coretest::VkoPeer byDefault =
        coretest::nettleVko256(certificate, scalar, {0, 0, 0, 0, 0, 0, 0, 1}, false);
    EXPECT_EQ(text("derive", {0, coretest::kGost256Id, coretest::hexText(byDefault.publicValue),
                              FB::VariantMap{}}),
              coretest::hexText(byDefault.kek));
    const Bytes ukm = {9, 8, 7, 6, 5, 4, 3, 2};
    // The same scalar with an explicit ukm. The page must pass that ukm through to get nettle's
    // key.
    const coretest::VkoPeer given = coretest::nettleVko256(certificate, scalar, ukm, false);
    EXPECT_EQ(text("derive", {0, coretest::kGost256Id, coretest::hexText(given.publicValue),
                              FB::VariantMap{{"ukm", coretest::hexText(ukm)}}}),
              coretest::hexText(given.kek));
}

// Refusals: on the calling thread ("thrown", no promise), in the work function ("rejected" with
// the error code), or of a page object that cannot be read as asked (the generic failure).
TEST_F(EncryptionMembersTest, Refusals) {
    const std::string rsa = pem(coretest::kRsaId);
    const std::string gost = pem(coretest::kGost256Id);
    const std::string rsaHandle = handle(coretest::kRsaId);
    const std::string gostHandle = handle(coretest::kGost256Id);
    const std::string hash32 = coretest::hexText(Bytes(32, 0x42));
    const std::string public64 = coretest::hexText(Bytes(64, 7));
    // The envelope is made before the table, so the cmsDecrypt row can test only the unreadable
    // base64 option.
    const auto envelope = [&] {
        return text("cmsEncrypt", {0, "", gost, "x", FB::VariantMap{}});
    }();
    const FB::VariantMap none;
    const FB::variant pageObject = object({});
    // The text a call gets when a page object fails to be read as asked, or the plug-in is gone.
    const std::string generic = "rejected Exception::defaultErrorCode()";
    const struct Case {
        const char* method;
        FB::VariantList args;
        std::string outcome;
    } cases[] = {
        {"cmsEncrypt",
         {0, "", rsa, "x", FB::VariantMap{{"cipherAlgorithm", 12}}},
         "thrown Bad parameters"},
        {"cmsEncrypt", {0, "", 5, "x", none}, "thrown Invalid variant conversion"},
        {"cmsEncrypt",
         {0, "", array({rsa, pageObject}), "x", FB::VariantMap{{"cipherAlgorithm", 4}}},
         generic},
        {"cmsEncrypt", {0, "", rsa, "x", none}, "rejected 2"},
        {"cmsEncrypt", {0, "", gost, "x", FB::VariantMap{{"cipherAlgorithm", 32}}}, "rejected 2"},
        {"cmsEncrypt",
         {0, "", FB::VariantList{rsa, gost}, "x", FB::VariantMap{{"cipherAlgorithm", 4}}},
         "rejected 2"},
        {"cmsEncrypt", {0, gostHandle, gost, "x", none}, "rejected 2"},
        {"cmsEncrypt", {0, "", gost, "", none}, "rejected 2"},
        {"cmsEncrypt",
         {0, "", gost, "not base64!", FB::VariantMap{{"base64", true}}},
         "rejected 32"},
        {"cmsDecrypt",
         {0, coretest::kGost256Id, envelope, FB::VariantMap{{"base64", pageObject}}},
         generic},
        {"cmsDecrypt", {0, coretest::kGost256Id, "", none}, "rejected 2"},
        {"digest", {0, 3, "x", none}, "rejected 2"},
        {"digest", {0, 32, "x", FB::VariantMap{{"useHardwareHash", true}}}, "rejected 2"},
        {"digest", {0, 2, "", none}, "rejected 2"},
        {"digest", {7, 2, "x", none}, "rejected 3"},
        {"derive",
         {0, coretest::kGost256Id, public64,
          FB::VariantMap{{"ukm", coretest::hexText(Bytes(8, 0))}}},
         "rejected 2"},
        {"derive",
         {0, coretest::kGost256Id, public64,
          FB::VariantMap{{"ukm", coretest::hexText(Bytes(16, 1))}}},
         "rejected 2"},
        {"rawSign",
         {0, coretest::kGost256Id, hash32, FB::VariantMap{{"hashAlgorithm", 7}}},
         "rejected 2"},
        {"rawSign",
         {0, coretest::kGost256Id, hash32, FB::VariantMap{{"hashAlgorithm", 4}}},
         "rejected 2"},
        {"rawSign", {0, coretest::kRsaId, hash32, none}, "rejected 2"},
        {"rawSign",
         {0, coretest::kGost256Id, hash32, FB::VariantMap{{"computeHash", pageObject}}},
         generic},
        {"authenticate", {0, gostHandle, ""}, "rejected 2"},
        {"authenticate", {0, "", "challenge"}, "rejected 2"},
        {"authenticate", {0, rsaHandle, "challenge"}, "rejected 2"},
    };
    for (const Case& c : cases) {
        const std::string got = call(c.method, c.args);
        // Only the prefix is compared, so "thrown Bad parameters" also matches a longer message.
        EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.method << ": " << got;
    }
}
