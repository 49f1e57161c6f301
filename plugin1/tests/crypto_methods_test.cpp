// npQuorvex's digest, raw-signature, key-agreement and authentication methods through the page
// object: digests against rhash and openssl dgst, raw GOST signatures checked by nettle and raw
// RSA ones by openssl dgst, VKO agreement between two token key pairs from both sides, and
// authentication signatures checked by certtool.
#include "KeyedPageFixture.h"

#include "support/nettle_gost.h"

#include <openssl/cms.h>

#include <algorithm>
#include <sstream>

using namespace keyedtest;

namespace {

using Bytes = std::vector<unsigned char>;

bool nettleVerifies(X509* certificate, const Bytes& hash, const Bytes& signature) {
    // Checks a raw GOST signature over a given hash with nettle, using the certificate's public
    // key on the gc256b curve.
    return coretest::nettleGostVerifies(certificate, nettle_get_gost_gc256b(), hash, signature);
}

class CryptoMethodsTest : public KeyedPageTest {
protected:
    // A key pair generated through the page, allowed to agree keys; its id.
    std::string generateExchangeKey(const std::string& id, int algorithm) {
        // keySpec 1 allows the key to be used for key agreement. The call must return the quoted
        // id, and the id is returned unchanged so that callers can chain it.
        const FB::VariantMap options{{"id", id}, {"publicKeyAlgorithm", algorithm}, {"keySpec", 1}};
        EXPECT_EQ(call("generateKeyPair", {kDevice, FB::FBNull(), "vko", options}),
                  "\"" + id + "\"");
        return id;
    }

    std::string publicKey(const std::string& id) {
        // Returns the public key value without quotes, in the form derive accepts as the other
        // party's key.
        return unquote(call("getPublicKeyValue", {kDevice, id, FB::VariantMap()}));
    }
};

TEST_F(CryptoMethodsTest, DigestsMatchRhashAndOpensslDgst) {
    const std::string data = "digest me on the page — ГОСТ";
    // The path is single-quoted with a leading space, so it can be appended straight to each tool
    // command.
    const std::string file = " '" + writeText(data, "data.bin") + "'";
    struct Case {
        unsigned long hashType;
        const char* tool;
        bool gost;
    };
    // The page's hash type codes are paired with external tools that print the same digest. Types
    // 1, 2 and 4 are GOST hashes checked with rhash; the rest are checked with openssl dgst, whose
    // -r option puts the hash first on the line.
    const Case cases[] = {
        {1, "rhash --gost94-cryptopro", true},  {2, "rhash --gost12-256", true},
        {4, "rhash --gost12-512", true},        {8, "openssl dgst -r -md5", false},
        {16, "openssl dgst -r -sha1", false},   {32, "openssl dgst -r -sha256", false},
        {48, "openssl dgst -r -sha384", false}, {64, "openssl dgst -r -sha512", false},
    };
    for (const Case& c : cases) {
        // Both tools print the hex digest as the first word of their output.
        const std::string expected = coretest::firstWord(coretest::run(c.tool + file));
        ASSERT_FALSE(expected.empty()) << c.tool;
        const std::string text =
            unquote(both("digest", {kDevice, c.hashType, data, FB::VariantMap()}));
        EXPECT_EQ(coretest::plainHex(text), expected) << c.tool;
        // N bytes are 2N plain hex characters but 3N - 1 in colon form, e.g. SHA-256: 64 hex
        // characters give 32 bytes, 32 * 3 - 1 = 95.
        EXPECT_EQ(text.size(), expected.size() / 2 * 3 - 1) << c.tool;
        // The base64 form of the input, hashed in software, must give the same digest text.
        EXPECT_EQ(call("digest",
                       {kDevice, c.hashType, base64(data),
                        FB::VariantMap{{"base64", true}, {"useHardwareHash", false}}},
                       true),
                  "\"" + text + "\"")
            << c.tool;
    }
    // The 2012 hashes have no parameters: the token's value is the same.
    for (const unsigned long hashType : {2ul, 4ul}) {
        EXPECT_EQ(
            call("digest", {kDevice, hashType, data, FB::VariantMap{{"useHardwareHash", true}}}),
            call("digest", {kDevice, hashType, data, FB::VariantMap()}));
    }
    // No login is needed.
    ASSERT_EQ(call("logout", {kDevice}), "undefined");
    // 95 characters are a 32-byte SHA-256 in colon form, obtained without login.
    EXPECT_EQ(unquote(call("digest", {kDevice, 32, data, FB::VariantMap()})).size(), 95u);
}

TEST_F(CryptoMethodsTest, RawSignaturesVerifyOutside) {
    X509* certificate = s_token->certificates.at(coretest::kGost256Id).get();
    const std::string data = "raw data";
    const std::string hash = unquote(call("digest", {kDevice, 2, data, FB::VariantMap()}));
    // The colon hex is parsed to bytes, so that nettle checks the signature over the binary hash.
    const Bytes hashBytes = fromHex<Bytes>(hash);
    // Options {}: the data is the hash; the key's own hash may be named.
    for (const FB::VariantMap& options : {FB::VariantMap(), FB::VariantMap{{"hashAlgorithm", 2}}}) {
        const std::string text =
            unquote(call("rawSign", {kDevice, coretest::kGost256Id, hash, options}, true));
        EXPECT_TRUE(nettleVerifies(certificate, hashBytes, fromHex<Bytes>(text))) << text;
        Bytes other = hashBytes;
        // Flipping one bit of the hash must make the same signature fail.
        other[0] ^= 1;
        EXPECT_FALSE(nettleVerifies(certificate, other, fromHex<Bytes>(text)));
    }
    // "computeHash": the hash of the text itself, in software or on the token.
    for (const bool hardware : {false, true}) {
        const std::string text = unquote(call(
            "rawSign", {kDevice, coretest::kGost256Id, data,
                        FB::VariantMap{{"computeHash", true}, {"useHardwareHash", hardware}}}));
        // Both paths must sign the same GOST 2012-256 hash that the digest method gave.
        EXPECT_TRUE(nettleVerifies(certificate, hashBytes, fromHex<Bytes>(text))) << hardware;
    }

    // RSA: the SHA-256 hash given, checked by openssl dgst over the data.
    const std::string sha256 = unquote(call("digest", {kDevice, 32, data, FB::VariantMap()}));
    // hashAlgorithm 32 says the given data is a SHA-256 hash.
    const std::string signature = unquote(call(
        "rawSign", {kDevice, coretest::kRsaId, sha256, FB::VariantMap{{"hashAlgorithm", 32}}}));
    coretest::writeBytes(path("raw.sig"), fromHex<Bytes>(signature));
    // The public key is extracted from the RSA certificate for openssl dgst.
    coretest::run("openssl x509 -pubkey -noout -in '" + writeText(pem(coretest::kRsaId), "r.pem") +
                  "' > '" + path("rsa.pub") + "'");
    // openssl dgst -sha256 -verify hashes the data itself, so success shows that the raw signature
    // covers the SHA-256 supplied above.
    const coretest::RunResult verified =
        coretest::runCommand("openssl dgst -sha256 -verify '" + path("rsa.pub") + "' -signature '" +
                             path("raw.sig") + "' '" + writeText(data, "raw.txt") + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;

    ASSERT_EQ(call("logout", {kDevice}), "undefined");
    // Raw signing needs login (code 19).
    EXPECT_EQ(both("rawSign", {kDevice, coretest::kGost256Id, hash, FB::VariantMap()}), "code 19");
}

TEST_F(CryptoMethodsTest, DeriveAgreesFromBothSides) {
    for (const int algorithm : {1, 2, 4}) {
        // Ids get a prefix per algorithm, e.g. algorithm 2 gives "22:01" and "22:02", so the three
        // key pairs never collide.
        const std::string prefix = "2" + std::to_string(algorithm) + ":";
        const std::string first = generateExchangeKey(prefix + "01", algorithm);
        const std::string second = generateExchangeKey(prefix + "02", algorithm);
        const std::string firstPublic = publicKey(first);
        const std::string secondPublic = publicKey(second);
        // Each side combines its own private key with the other side's public key; both must reach
        // the same value.
        const std::string agreed = both("derive", {kDevice, first, secondPublic, FB::VariantMap()});
        // 95 characters are a 32-byte derived key in colon form.
        EXPECT_EQ(unquote(agreed).size(), 95u) << algorithm;
        EXPECT_EQ(call("derive", {kDevice, second, firstPublic, FB::VariantMap()}, true), agreed)
            << algorithm;
        // The default keying material is 1.
        EXPECT_EQ(call("derive", {kDevice, second, firstPublic,
                                  FB::VariantMap{{"ukm", "00:00:00:00:00:00:00:01"}}}),
                  agreed);
        const FB::VariantMap ukm{{"ukm", "01:02:03:04:05:06:07:08"}};
        // A different UKM must change the result, and both sides must still agree.
        const std::string other = call("derive", {kDevice, first, secondPublic, ukm});
        EXPECT_NE(other, agreed);
        EXPECT_EQ(call("derive", {kDevice, second, firstPublic, ukm}, true), other);
    }
    ASSERT_EQ(call("logout", {kDevice}), "undefined");
    // The keys made for algorithm 2 still exist, and reading a public key needs no login, but
    // deriving does (code 19).
    EXPECT_EQ(both("derive", {kDevice, "22:01", publicKey("22:02"), FB::VariantMap()}), "code 19");
}

TEST_F(CryptoMethodsTest, AuthenticationSignsTheTextWithFreshTokenRandomness) {
    const std::string text = "challenge from the site";
    const std::string first =
        unquote(call("authenticate", {kDevice, handle(coretest::kGost256Id), text}, true));
    const std::string second =
        unquote(call("authenticate", {kDevice, handle(coretest::kGost256Id), text}));
    // Two signatures of the same text differ, because each takes new random bytes.
    EXPECT_NE(first, second);

    // certtool checks the attached signature against the token certificate of the key.
    const coretest::RunResult checked = coretest::runCommand(
        "certtool --p7-verify --verify-allow-broken --inder --load-ca-certificate '" +
        writeText(pem(coretest::kGost256Id), "anchor.pem") + "' --infile '" +
        writeDer(first, "auth.p7") + "'");
    EXPECT_EQ(checked.status, 0) << checked.output;

    // The signed content: the text, then 32 random bytes as hex text.
    const Bytes der = Base64::decode<Bytes>(first);
    const unsigned char* cursor = der.data();
    const openssl::CmsContentInfoPtr cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(cms);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    ASSERT_TRUE(content != nullptr && *content != nullptr);
    const std::string signedText(reinterpret_cast<const char*>((*content)->data),
                                 static_cast<size_t>((*content)->length));
    // The random part is 95 characters: 32 bytes in colon hex.
    ASSERT_EQ(signedText.size(), text.size() + 95);
    EXPECT_EQ(signedText.substr(0, text.size()), text);
    EXPECT_EQ(fromHex<Bytes>(signedText.substr(text.size())).size(), 32u);

    // The signing step's own refusals: RSA keys need a hash, which authentication never names.
    EXPECT_EQ(both("authenticate", {kDevice, handle(coretest::kRsaId), text}), "code 2");
    ASSERT_EQ(call("logout", {kDevice}), "undefined");
    // After logout, authentication is refused with code 19.
    EXPECT_EQ(both("authenticate", {kDevice, handle(coretest::kGost256Id), text}), "code 19");
}

}  // namespace
