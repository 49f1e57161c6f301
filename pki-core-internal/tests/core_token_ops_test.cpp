// The core's token operations without CMS: digests on the token against rhash and nettle-hash,
// raw GOST signatures verified with nettle's gostdsa_verify (RSA ones with openssl dgst), and
// VKO key agreement against the RFC 7836 example and nettle's gostdsa_vko.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "Exception.h"
#include "support/core_token_fixture.h"
#include "support/nettle_gost.h"

using Bytes = std::vector<unsigned char>;
using Hash = Pkcs11DeviceBase::HashAlgorithm;
using coretest::outcomeOf;

namespace {

// One token for the suite, made in SetUpTestSuite; tests that log out log back in before they end.
std::unique_ptr<coretest::CoreToken> g_token;

class CoreTokenOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_token = coretest::makeCoreToken("core-ops"); }
    static void TearDownTestSuite() { coretest::dropCoreToken(g_token); }
    void SetUp() override { ASSERT_TRUE(g_token); }
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the queue"; }

    static QuorvexCore& core() { return *g_token->core; }
    static std::string path(const std::string& name) { return g_token->dir + "/" + name; }
};

// False on an empty word; every character must be a hex digit.
bool isHex(const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(),
                                        [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The digest an outside tool prints for the file: rhash puts it first, nettle-hash after the
// file name in groups.
std::string toolDigest(const std::string& command) {
    // Hex words of at least eight characters are joined until the first other word after them.
    // rhash's digest is followed by the file name, which ends it; nettle-hash's groups come after
    // the file name, whose words are skipped while nothing is collected yet.
    std::istringstream words(coretest::run(command));
    std::string word;
    std::string digest;
    while (words >> word) {
        if (isHex(word) && word.size() >= 8) {
            digest += word;
        } else if (!digest.empty()) {
            break;
        }
    }
    return digest;
}

const ecc_curve* curveOf(const std::string& id) {
    // Every id other than the 512-bit key, the 2001 key included, is checked on the 256-bit curve.
    return id == coretest::kGost512Id ? nettle_get_gost_gc512a() : nettle_get_gost_gc256b();
}

// nettle's verdict on a token signature of the hash by the key of the id.
bool nettleVerifies(const std::string& id, const Bytes& hash, const Bytes& signature) {
    // Verifies with the public key from the id's certificate on the token.
    return coretest::nettleGostVerifies(g_token->certificates.at(id).get(), curveOf(id), hash,
                                        signature);
}

}  // namespace

TEST_F(CoreTokenOpsTest, DigestsMatchRhashAndNettleHash) {
    // The em dash and Cyrillic letters make the UTF-8 bytes differ from the character count, so
    // both sides must hash the same bytes.
    const std::string data = "digest me on the token — ГОСТ";
    coretest::writeText(path("data.bin"), data);
    const std::string file = " '" + path("data.bin") + "'";
    struct Case {
        Hash hash;
        const char* tool;
    };
    const Case cases[] = {
        {Pkcs11DeviceBase::HASH_TYPE_GOST3411_94, "rhash --gost94-cryptopro"},
        {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, "rhash --gost12-256"},
        {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, "nettle-hash -a streebog256"},
        {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, "rhash --gost12-512"},
        {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, "nettle-hash -a streebog512"},
        {Pkcs11DeviceBase::HASH_TYPE_MD5, "nettle-hash -a md5"},
        {Pkcs11DeviceBase::HASH_TYPE_SHA1, "nettle-hash -a sha1"},
        {Pkcs11DeviceBase::HASH_TYPE_SHA256, "nettle-hash -a sha256"},
        {Pkcs11DeviceBase::HASH_TYPE_SHA384, "nettle-hash -a sha384"},
        {Pkcs11DeviceBase::HASH_TYPE_SHA512, "nettle-hash -a sha512"},
    };
    for (const Case& c : cases) {
        // The same digest kind appears with two tools for the 2012 cases, so each tool is checked
        // on its own.
        const std::string expected = toolDigest(c.tool + file);
        ASSERT_FALSE(expected.empty()) << c.tool;
        EXPECT_EQ(coretest::plainHex(core().digest(coretest::kSlot, c.hash, data, {})), expected)
            << c.tool;
        // With the "base64" option the core decodes the text first and must give the digest of the
        // plain bytes.
        const std::string base64 = coretest::base64Of(Bytes(data.begin(), data.end()));
        EXPECT_EQ(
            coretest::plainHex(core().digest(coretest::kSlot, c.hash, base64, {{"base64", true}})),
            expected)
            << c.tool;
    }
    // The 2012 digests have no parameters, so the hardware form gives the same value.
    for (const Hash hash : {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256,
                            Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512}) {
        EXPECT_EQ(core().digest(coretest::kSlot, hash, data, {{"useHardwareHash", true}}),
                  core().digest(coretest::kSlot, hash, data, {}));
    }
}

TEST_F(CoreTokenOpsTest, DigestChecks) {
    // 3 is refused as an algorithm; 2 passes that check, so its empty-data call fails later with a
    // bare 2.
    EXPECT_EQ(outcomeOf([&] { core().digest(coretest::kSlot, 3, "", {}); }),
              "2: Wrong hash algorithm");
    EXPECT_EQ(outcomeOf([&] { core().digest(coretest::kSlot, 2, "", {}); }), "2");
    // (1 << 32) + 2 = 4294967298 would become the valid 2 if cut to 32 bits; the expected refusal
    // shows the full value is checked.
    EXPECT_EQ(outcomeOf([&] { core().digest(coretest::kSlot, (1UL << 32) + 2, "x", {}); }),
              "2: Wrong hash algorithm");
    EXPECT_EQ(outcomeOf([&] {
                  // Hardware hashing is refused for algorithm 32 with a bare 2.
                  core().digest(coretest::kSlot, 32, "x", {{"useHardwareHash", true}});
              }),
              "2");
    EXPECT_EQ(outcomeOf([&] { core().digest(99, 2, "x", {}); }), "3");
    // No login is needed.
    core().logout(coretest::kSlot);
    // Digest works without login; logging back in restores the state the other tests expect.
    EXPECT_EQ(outcomeOf([&] { core().digest(coretest::kSlot, 2, "x", {}); }), "none");
    core().login(coretest::kSlot, coretest::kUserPin);
}

TEST_F(CoreTokenOpsTest, RawGostSignaturesVerifyWithNettle) {
    struct Case {
        const char* id;
        size_t hashSize;
        Hash hash;
    };
    for (const Case& c :
         {Case{coretest::kGost2001Id, 32, Pkcs11DeviceBase::HASH_TYPE_GOST3411_94},
          Case{coretest::kGost256Id, 32, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256},
          Case{coretest::kGost512Id, 64, Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512}}) {
        // Hash byte i is i × 13 + 5 mod 256: 5, 18, 31, and at i = 20, 265 − 256 = 9.
        Bytes hash(c.hashSize);
        for (size_t i = 0; i < hash.size(); ++i) {
            hash[i] = static_cast<unsigned char>(i * 13 + 5);
        }
        // Each key signs once with no hash type and once with the matching one, and both results
        // must verify.
        for (const boost::optional<Hash>& given :
             {boost::optional<Hash>(), boost::make_optional(c.hash)}) {
            const std::string text =
                core().rawSign(coretest::kSlot, c.id, coretest::hexText(hash), given, {});
            // A GOST signature is twice the hash size in bytes, and each byte takes three
            // characters less the final colon: 32 bytes give 64 × 3 − 1 = 191 characters.
            EXPECT_EQ(text.size(), c.hashSize * 2 * 3 - 1) << c.id;
            const Bytes signature = fromHex<Bytes>(text);
            EXPECT_TRUE(nettleVerifies(c.id, hash, signature)) << c.id;
            Bytes other = hash;
            // Flipping one bit of the hash must make the same signature fail.
            other[0] ^= 1;
            EXPECT_FALSE(nettleVerifies(c.id, other, signature)) << c.id;
        }
    }
    // The token hashes first: nettle checks the signature over its own Streebog-256 of the data.
    const std::string data = "hashed by the token, then signed";
    for (const bool hardware : {false, true}) {
        // computeHash makes the token digest the plain text itself, with or without the hardware
        // form.
        const std::string text =
            core().rawSign(coretest::kSlot, coretest::kGost256Id, data, boost::none,
                           {{"computeHash", true}, {"useHardwareHash", hardware}});
        EXPECT_TRUE(nettleVerifies(coretest::kGost256Id, coretest::streebog256Of(data),
                                   fromHex<Bytes>(text)));
    }
}

TEST_F(CoreTokenOpsTest, RawRsaSignaturesVerifyWithOpensslDgst) {
    const std::string data = "raw RSA";
    coretest::writeText(path("raw.txt"), data);
    coretest::writeText(path("rsa.pem"), g_token->pem(coretest::kRsaId));
    // Extracts the public key from the certificate, which openssl dgst -verify takes.
    coretest::run("openssl x509 -in '" + path("rsa.pem") + "' -pubkey -noout > '" +
                  path("rsa.pub") + "'");
    Bytes digest(32);
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr),
              1);
    // The core signs the SHA-256 digest computed here, while openssl dgst hashes raw.txt itself,
    // so the check passes only when the two agree.
    const std::string text =
        core().rawSign(coretest::kSlot, coretest::kRsaId, coretest::hexText(digest),
                       Pkcs11DeviceBase::HASH_TYPE_SHA256, {});
    coretest::writeBytes(path("raw.sig"), fromHex<Bytes>(text));
    const coretest::RunResult verified =
        coretest::runCommand("openssl dgst -sha256 -verify '" + path("rsa.pub") + "' -signature '" +
                             path("raw.sig") + "' '" + path("raw.txt") + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(CoreTokenOpsTest, RawSignChecks) {
    using coretest::kGost256Id;
    const std::string hash32 = coretest::hexText(Bytes(32, 0x42));
    EXPECT_EQ(core().rawSign(coretest::kSlot, kGost256Id, hash32, boost::none, {}).size(), 191u);
    EXPECT_EQ(outcomeOf([&] {
                  // 31 bytes is one short of the 256-bit key's digest size.
                  core().rawSign(coretest::kSlot, kGost256Id, coretest::hexText(Bytes(31, 1)),
                                 boost::none, {});
              }),
              "2: Wrong data size");
    EXPECT_EQ(outcomeOf([&] {
                  // A 512-bit hash type is refused for the 256-bit key even though the data has 32
                  // bytes.
                  core().rawSign(coretest::kSlot, kGost256Id, hash32,
                                 Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, {});
              }),
              "2: Wrong hash type");
    EXPECT_EQ(outcomeOf([&] {
                  core().rawSign(coretest::kSlot, coretest::kRsaId, hash32,
                                 Pkcs11DeviceBase::HASH_TYPE_SHA256, {{"computeHash", true}});
              }),
              "29");
    EXPECT_EQ(outcomeOf([&] {
                  core().rawSign(coretest::kSlot, coretest::kRsaId, hash32, boost::none, {});
              }),
              "2: Hash type must be specified");
    // Empty data and an empty key id are each refused with a bare 2.
    EXPECT_EQ(outcomeOf([&] { core().rawSign(coretest::kSlot, kGost256Id, "", boost::none, {}); }),
              "2");
    EXPECT_EQ(outcomeOf([&] { core().rawSign(coretest::kSlot, "", hash32, boost::none, {}); }),
              "2");
    // After logout rawSign fails with 19; logging back in leaves the token as the other tests
    // expect.
    core().logout(coretest::kSlot);
    EXPECT_EQ(
        outcomeOf([&] { core().rawSign(coretest::kSlot, kGost256Id, hash32, boost::none, {}); }),
        "19");
    core().login(coretest::kSlot, coretest::kUserPin);
}

TEST_F(CoreTokenOpsTest, DeriveGivesTheRfc7836KeyEncryptionKey) {
    // Turns a plain hex constant into the separated pairs derive takes.
    const auto pairs = [](const char* hex) { return coretest::hexText(coretest::hexBytes(hex)); };
    EXPECT_EQ(
        coretest::plainHex(core().derive(coretest::kSlot, coretest::kRfcVkoId,
                                         pairs(coretest::kRfcPublicB), pairs(coretest::kRfcUkm))),
        coretest::kRfcKek256);
}

TEST_F(CoreTokenOpsTest, DeriveAgreesWithNettlesVko) {
    struct Case {
        const char* id;
        bool gost94;
    };
    for (const Case& c : {Case{coretest::kGost2001Id, true}, Case{coretest::kGost256Id, false}}) {
        // Eight bytes of UKM, the size that DeriveChecks shows is required.
        const Bytes ukm = {9, 8, 7, 6, 5, 4, 3, 2};
        // nettle computes the peer's public value and the expected KEK from its own key and the
        // token key's certificate; gost94 is set only for the 2001 key.
        const coretest::VkoPeer peer = coretest::nettleVko256(
            g_token->certificates.at(c.id).get(),
            "1D2C3B4A5968778695A4B3C2D1E0F0E1D2C3B4A5968778695A4B3C2D1E0F0E", ukm, c.gost94);
        EXPECT_EQ(core().derive(coretest::kSlot, c.id, coretest::hexText(peer.publicValue),
                                coretest::hexText(ukm)),
                  coretest::hexText(peer.kek))
            << c.id;
    }
}

TEST_F(CoreTokenOpsTest, DeriveChecks) {
    const std::string public64 = coretest::hexText(Bytes(64, 7));
    const std::string ukm = coretest::hexText(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    const auto derive = [&](const std::string& id, const std::string& publicKey,
                            const std::string& material) {
        return outcomeOf([&] { core().derive(coretest::kSlot, id, publicKey, material); });
    };
    // An all-zero UKM is refused as bad, a seven-byte one as the wrong size.
    EXPECT_EQ(derive(coretest::kGost256Id, public64, coretest::hexText(Bytes(8, 0))), "2: Bad ukm");
    EXPECT_EQ(derive(coretest::kGost256Id, public64, coretest::hexText(Bytes(7, 1))),
              "2: Wrong ukm size");
    // A 64-byte public value does not fit the 512-bit key.
    EXPECT_EQ(derive(coretest::kGost512Id, public64, ukm), "2: Wrong key size");
    // A key without CKA_DERIVE fails with 29 and the quoted message; the RSA key fails with a bare
    // 29.
    EXPECT_EQ(derive(coretest::kSignOnlyId, public64, ukm),
              "29: CKA_DERIVE must be set to CK_TRUE");
    EXPECT_EQ(derive(coretest::kRsaId, public64, ukm), "29");
    // Empty UKM, public value or key id are each refused with a bare 2.
    EXPECT_EQ(derive(coretest::kGost256Id, public64, ""), "2");
    EXPECT_EQ(derive(coretest::kGost256Id, "", ukm), "2");
    EXPECT_EQ(derive("", public64, ukm), "2");
}
