// The page's rawSign and authenticate over the software token: raw GOST signatures checked by
// nettle, a raw RSA signature by openssl dgst, and authentication signatures by certtool.
#include "Hex.h"
#include "Util.h"
#include "support/nettle_gost.h"
#include "TokenOpsPageFixture.h"

#include <openssl/cms.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// An empty subclass that gives these tests their own suite name while reusing TokenOpsPageTest's
// helpers.
class RawSigningMembersTest : public pagetest::TokenOpsPageTest {};

}  // namespace

TEST_F(RawSigningMembersTest, RawGostSignaturesVerifyWithNettle) {
    const struct Case {
        const char* id;
        size_t hashSize;
        int hashType;
        const ecc_curve* curve;
    } cases[] = {
        {coretest::kGost256Id, 32, 2, nettle_get_gost_gc256b()},
        {coretest::kGost512Id, 64, 4, nettle_get_gost_gc512a()},
    };
    for (const Case& c : cases) {
        const openssl::X509Ptr held = certificate(c.id);
        Bytes hash(c.hashSize);
        for (size_t i = 0; i < hash.size(); ++i) {
            // The hash is a fixed byte pattern: 3, 10, 17, and so on. The cast wraps larger
            // values, so at i = 63 the byte is 444 − 256 = 188.
            hash[i] = static_cast<unsigned char>(i * 7 + 3);
        }
        // Each key signs twice, once with no options and once with an explicit hashAlgorithm. The
        // default and the explicit choice must both give signatures that nettle accepts.
        for (const FB::VariantMap& options :
             {FB::VariantMap{}, FB::VariantMap{{"hashAlgorithm", c.hashType}}}) {
            const Bytes signature =
                fromHex<Bytes>(text("rawSign", {0, c.id, coretest::hexText(hash), options}));
            EXPECT_TRUE(coretest::nettleGostVerifies(held.get(), c.curve, hash, signature)) << c.id;
            Bytes other = hash;
            // Flipping the low bit of byte 1 turns 10 into 11. The same signature must then fail,
            // which shows the check depends on the hash.
            other[1] ^= 1;
            EXPECT_FALSE(coretest::nettleGostVerifies(held.get(), c.curve, other, signature))
                << c.id;
        }
    }
    // "computeHash": the data is hashed first, in software or on the token.
    const std::string data = "hashed, then signed";
    // Both hashing paths are checked against a Streebog-256 digest computed here in the test.
    // Software and token hashing must therefore produce the same digest.
    for (const bool hardware : {false, true}) {
        const FB::VariantMap options{{"computeHash", true}, {"useHardwareHash", hardware}};
        const Bytes signature =
            fromHex<Bytes>(text("rawSign", {0, coretest::kGost256Id, data, options}));
        EXPECT_TRUE(coretest::nettleGostVerifies(certificate(coretest::kGost256Id).get(),
                                                 nettle_get_gost_gc256b(),
                                                 coretest::streebog256Of(data), signature))
            << hardware;
    }
}

TEST_F(RawSigningMembersTest, RawRsaSignatureVerifiesWithOpensslDgst) {
    const std::string data = "raw RSA from the page";
    coretest::writeText(path("raw.txt"), data);
    // openssl dgst -verify needs the bare public key, so it is extracted from the certificate in
    // 04.pem.
    coretest::run("openssl x509 -in '" + path("04.pem") + "' -pubkey -noout > '" + path("rsa.pub") +
                  "'");
    // With -r, openssl dgst prints the hex digest followed by the file name. The first 64
    // characters are exactly the SHA-256 value that is sent to rawSign.
    const std::string digest =
        coretest::run("openssl dgst -sha256 -r '" + path("raw.txt") + "'").substr(0, 64);
    const std::string signature =
        text("rawSign", {0, coretest::kRsaId, coretest::hexText(coretest::hexBytes(digest)),
                         FB::VariantMap{{"hashAlgorithm", 32}}});
    coretest::writeBytes(path("raw.sig"), fromHex<Bytes>(signature));
    // openssl hashes raw.txt itself before checking the signature. It passes only if the token
    // signed that same SHA-256 digest.
    const coretest::RunResult verified =
        coretest::runCommand("openssl dgst -sha256 -verify '" + path("rsa.pub") + "' -signature '" +
                             path("raw.sig") + "' '" + path("raw.txt") + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(RawSigningMembersTest, AuthenticationSignsTheTextAndTokenRandomness) {
    const std::string challenge = "login challenge ";
    const std::string certHandle = handle(coretest::kGost512Id);
    coretest::writeText(path("anchor.pem"), pem(coretest::kGost512Id));
    std::string previous;
    // Two rounds let the test compare the signed texts: the token's random part must change
    // between calls.
    for (int round = 0; round < 2; ++round) {
        const std::string signature = text("authenticate", {0, certHandle, challenge});
        coretest::writeBytes(path("auth.p7"), Base64::decode<Bytes>(signature));
        const coretest::RunResult verified = coretest::runCommand(
            "certtool --p7-verify --verify-allow-broken --inder --load-ca-certificate '" +
            path("anchor.pem") + "' --infile '" + path("auth.p7") + "'");
        EXPECT_EQ(verified.status, 0) << verified.output;

        // The signed content: the challenge followed by 32 random bytes in hexadecimal.
        const Bytes der = Base64::decode<Bytes>(signature);
        // d2i_CMS_ContentInfo advances the pointer it is given, so a copy of der.data() is passed
        // in.
        const unsigned char* cursor = der.data();
        const openssl::CmsContentInfoPtr cms(
            d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
        ASSERT_TRUE(cms);
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        ASSERT_TRUE(content != nullptr && *content != nullptr);
        const std::string signedText(reinterpret_cast<const char*>((*content)->data),
                                     (*content)->length);
        ASSERT_EQ(signedText.size(), challenge.size() + 95) << signedText;
        EXPECT_EQ(signedText.compare(0, challenge.size(), challenge), 0);
        EXPECT_EQ(fromHex<Bytes>(signedText.substr(challenge.size())).size(), 32u);
        // In the first round, previous is empty and cannot match a non-empty text. In the second
        // round, this checks that the text differs from the first round.
        EXPECT_NE(signedText, previous);
        previous = signedText;
    }
}
