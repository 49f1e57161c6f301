// Keys, certificates, binary files and token-side operations of the token access library on the
// software token, checked with pkcs11-tool, the openssl command line and nettle.
#include <gtest/gtest.h>

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#include <nettle/gosthash94.h>
#include <nettle/streebog.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "libp11-int.h"
#include "support/gost_keygen_params.h"
#include "support/softtoken_fixture.h"

using p11test::gostParams;
using p11test::kCryptoProA;
using p11test::kHash12_256;
using p11test::kHash12_512;
using p11test::kHash94;
using p11test::kTc26_512A;
using p11test::lastReason;
using Bytes = std::vector<unsigned char>;

namespace {

// Little-endian bytes to a number, as GOST values travel.
void importLe(mpz_t out, const unsigned char* bytes, size_t length) {
    // mpz_import with order -1 and one-byte words puts the first byte lowest, so the bytes {0x01,
    // 0x02} become 0x0201.
    mpz_import(out, length, -1, 1, 0, 0, bytes);
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector, which
// the callers' size or content checks then reject.
Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Adds to the soft-token fixture a helper that generates a GOST key pair and returns the cached
// private key with the same id.
class TokenObjectsTest : public p11test::SoftTokenTest {
protected:
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in void functions.
    // The keys are enumerated first so the token's key cache exists before the new pair is added;
    // the result is null when no key carries params.id.
    PKCS11_KEY* generateGost(const PKCS11_keygen_params_st& params) {
        PKCS11_KEY* keys = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(PKCS11_enum_keys(m_slot->token, &keys, &count), 0);
        EXPECT_EQ(PKCS11_generate_gost_key(m_slot->token, &params), 0);
        return PKCS11_find_key_by_id(m_slot->token, params.id, params.idLen);
    }
};

// Checks the key cache order, the refusal of conflicting flags, label updates, and that generated
// private keys are never extractable.
TEST_F(TokenObjectsTest, KeyCacheKeepsPrivateKeysFirstAndGeneratesSafeKeys) {
    load();
    loginUser();
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(PKCS11_enum_keys(m_slot->token, &keys, &count), 0);
    // A fresh token holds no keys, so the three generated below are the only ones counted later.
    EXPECT_EQ(count, 0u);
    // Three pairs: two 256-bit keys on the same curve that differ only in hash OID, and one
    // 512-bit key.
    const auto a = gostParams(CKK_GOSTR3410, kCryptoProA, sizeof kCryptoProA, kHash94,
                              sizeof kHash94, "k2001");
    const auto b = gostParams(CKK_GOSTR3410, kCryptoProA, sizeof kCryptoProA, kHash12_256,
                              sizeof kHash12_256, "k256");
    const auto c = gostParams(CKK_TV_GOSTR3410_512, kTc26_512A, sizeof kTc26_512A, kHash12_512,
                              sizeof kHash12_512, "k512");
    for (const auto* params : {&a, &b, &c}) {
        ASSERT_EQ(PKCS11_generate_gost_key(m_slot->token, params), 0);
    }
    // Both flag bits at once are refused before the token is asked.
    auto both = gostParams(CKK_GOSTR3410, kCryptoProA, sizeof kCryptoProA, kHash94, sizeof kHash94,
                           "bad", 3);
    EXPECT_EQ(PKCS11_generate_gost_key(m_slot->token, &both), -1);
    ASSERT_EQ(PKCS11_enum_keys(m_slot->token, &keys, &count), 0);
    // Only three keys are counted because the refused request added nothing.
    ASSERT_EQ(count, 3u);
    // Generation order was k2001, k256, k512, so the cache lists them in reverse.
    EXPECT_STREQ(keys[0].label, "k512");  // newest private key in front
    EXPECT_STREQ(keys[2].label, "k2001");
    // A new label given without its terminating zero is cached as a C string.
    // (24 bytes fill a heap chunk to its end, so a missing zero would read the next chunk's
    // header.)
    const char renamed[] = "renamed-key-of-24-bytes!XXXX";
    // Only the first 24 bytes are passed, so the trailing "XXXX" must not appear in the cached
    // label.
    ASSERT_EQ(PKCS11_set_key_attr_value(&keys[2], CKA_LABEL, renamed, 24), 0);
    EXPECT_STREQ(keys[2].label, "renamed-key-of-24-bytes!");
    // Puts the original label back so the token's objects match what was generated.
    ASSERT_EQ(PKCS11_set_key_attr_value(&keys[2], CKA_LABEL, "k2001", 5), 0);
    // Every key handed out by enumeration is private, even though the cache also holds the public
    // halves.
    for (unsigned int i = 0; i < count; ++i) {
        EXPECT_TRUE(keys[i].isPrivate);
    }

    // Re-read from the token: private keys come first, in the order the token reports them.
    unload();
    // pkcs11-tool logs in with the user PIN and lists every object, so its output covers the
    // private keys too.
    const std::string listing = tool("--login --pin 12345678 -O");
    EXPECT_NE(listing.find("label:      k256"), std::string::npos);
    size_t at = 0;
    int privateKeys = 0;
    // For each private key block, finds the next "Access:" line; advancing at by one makes the
    // next search start past the current match.
    while ((at = listing.find("Private Key Object", at)) != std::string::npos) {
        const size_t access = listing.find("Access:", at);
        EXPECT_NE(
            listing.substr(access, listing.find('\n', access) - access).find("never extractable"),
            std::string::npos);
        ++privateKeys;
        ++at;
    }
    // Exactly the three generated private keys are listed, each never extractable.
    EXPECT_EQ(privateKeys, 3);
    load();
    loginUser();
    ASSERT_EQ(PKCS11_enum_keys(m_slot->token, &keys, &count), 0);
    ASSERT_EQ(count, 3u);
    PKCS11_token_private* priv = PRIVTOKEN(m_slot->token);
    // The rebuilt cache holds six objects, three private and three public, but enumeration above
    // still reports three.
    EXPECT_EQ(priv->nkeys, 6);
    for (int i = 0; i < priv->nkeys; ++i) {
        // The private keys form a prefix of the array, which is why a count of 3 covers exactly
        // them.
        EXPECT_EQ(priv->keys[i].isPrivate, i < 3 ? 1 : 0);
    }
}

// Checks the public-value buffer size, the key size in bytes, and deletion of one pair out of two.
TEST_F(TokenObjectsTest, PublicValuesSizesAndDeletion) {
    load();
    loginUser();
    PKCS11_KEY* key512 =
        generateGost(gostParams(CKK_TV_GOSTR3410_512, kTc26_512A, sizeof kTc26_512A, kHash12_512,
                                sizeof kHash12_512, "p512"));
    ASSERT_NE(key512, nullptr);
    unsigned char value[128];
    // 127 bytes is one short of the 128-byte public value of a 512-bit key, so the call returns 0
    // and records reason 0x407.
    EXPECT_EQ(PKCS11_get_public_key_value(key512, value, 127), 0);
    EXPECT_EQ(lastReason(), 0x407);
    // With exactly 128 bytes the call returns 1.
    EXPECT_EQ(PKCS11_get_public_key_value(key512, value, 128), 1);
    PKCS11_KEY* key256 = generateGost(gostParams(CKK_GOSTR3410, kCryptoProA, sizeof kCryptoProA,
                                                 kHash12_256, sizeof kHash12_256, "p256"));
    ASSERT_NE(key256, nullptr);
    // A 256-bit key is reported as 32 bytes.
    EXPECT_EQ(PKCS11_get_key_size(key256), 32);
    ASSERT_EQ(PKCS11_delete_key(key256), 0);
    // The id is the four label bytes with no terminator, matching how the pair was generated.
    const unsigned char id[] = {'p', '2', '5', '6'};
    EXPECT_EQ(PKCS11_find_key_by_id(m_slot->token, id, sizeof id), nullptr);
    // The failed lookup leaves reason 0x40B in the error queue.
    EXPECT_EQ(lastReason(), 0x40B);
    EXPECT_EQ(PRIVTOKEN(m_slot->token)->nkeys, 2);  // the 512-bit pair is left
}

// Checks that attribute lengths follow PKCS#11: exact byte counts, with no terminators.
TEST_F(TokenObjectsTest, KeyAttributesReadWithPkcs11Lengths) {
    load();
    loginUser();
    auto params = gostParams(CKK_GOSTR3410, kCryptoProA, sizeof kCryptoProA, kHash12_256,
                             sizeof kHash12_256, "dated");
    // CK_DATE is eight characters, YYYYMMDD, with no terminator, so memcpy fills it exactly.
    std::memcpy(params.startDate.value, "20240101", 8);
    PKCS11_KEY* key = generateGost(params);
    ASSERT_NE(key, nullptr);
    // The buffer has no room for a terminator, so the value is read back through std::string(date,
    // length).
    char date[8] = {};
    size_t length = sizeof date;
    ASSERT_EQ(PKCS11_get_key_attr_value(key, CKA_START_DATE, date, &length), 0);
    EXPECT_EQ(std::string(date, length), "20240101");
    // Resets length, because the previous call overwrote it with the returned size.
    length = sizeof date;
    ASSERT_EQ(PKCS11_get_key_attr_value(key, CKA_END_DATE, date, &length), 0);
    EXPECT_EQ(length, 0u);  // no end date: an empty value
    // A NULL buffer asks for the size.
    length = 0;
    ASSERT_EQ(PKCS11_get_key_attr_value(key, CKA_LABEL, nullptr, &length), 0);
    // "dated" is 5 bytes; no terminator is counted.
    EXPECT_EQ(length, 5u);
    CK_BBOOL sign = CK_FALSE;
    length = sizeof sign;
    ASSERT_EQ(PKCS11_get_key_attr_value(key, CKA_SIGN, &sign, &length), 0);
    // The generated private key carries CKA_SIGN set to true.
    EXPECT_EQ(sign, CK_TRUE);

    // The module's refusals reach the error queue, translated.
    struct Refusal {
        CK_ATTRIBUTE_TYPE type;
        size_t length;
        int reason;
    };
    // The 5-byte label does not fit in 2 bytes, the private value is sensitive, and a GOST key has
    // no modulus.
    const Refusal refusals[] = {
        {CKA_LABEL, 2, static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {CKA_VALUE, 64, static_cast<int>(CKR_ATTRIBUTE_SENSITIVE)},
        {CKA_MODULUS, 64, static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID)},
    };
    unsigned char buffer[64];
    for (const Refusal& refusal : refusals) {
        // Clears the queue so that lastReason reads only this call's error.
        ERR_clear_error();
        length = refusal.length;
        EXPECT_EQ(PKCS11_get_key_attr_value(key, refusal.type, buffer, &length), -1)
            << refusal.type;
        EXPECT_EQ(lastReason(), refusal.reason) << refusal.type;
    }
    ERR_clear_error();
    // A null length pointer is refused as bad arguments.
    EXPECT_EQ(PKCS11_get_key_attr_value(key, CKA_LABEL, buffer, nullptr), -1);
    EXPECT_EQ(lastReason(), static_cast<int>(CKR_ARGUMENTS_BAD));
    // A session the module has dropped (a token pulled out and back) answers with its code.
    ASSERT_EQ(CRYPTOKI_call(m_ctx, C_CloseSession(PRIVSLOT(m_slot)->session)), CKR_OK);
    ERR_clear_error();
    // Resets length before the call, because the refused calls above may have changed it.
    length = sizeof buffer;
    EXPECT_EQ(PKCS11_get_key_attr_value(key, CKA_LABEL, buffer, &length), -1);
    EXPECT_EQ(lastReason(), static_cast<int>(CKR_SESSION_HANDLE_INVALID));
}

// Checks that parameter-set OIDs map to NIDs only on an exact match of length and bytes.
TEST_F(TokenObjectsTest, ParameterSetsMatchOnlyExactEncodings) {
    const Bytes longer(std::begin(kCryptoProA), std::end(kCryptoProA));
    Bytes extended = longer;
    // Appends one zero byte, so extended holds the full encoding plus one extra byte.
    extended.push_back(0x00);
    EXPECT_EQ(pkcs11_gost_params_to_nid(kCryptoProA, sizeof kCryptoProA),
              NID_id_GostR3410_2001_CryptoPro_A_ParamSet);
    EXPECT_EQ(pkcs11_gost_params_to_nid(kTc26_512A, sizeof kTc26_512A),
              NID_id_tc26_gost_3410_2012_512_paramSetA);
    // Zero length, a 5-byte prefix, and the encoding with an extra byte all give NID_undef.
    EXPECT_EQ(pkcs11_gost_params_to_nid(kCryptoProA, 0), NID_undef);
    EXPECT_EQ(pkcs11_gost_params_to_nid(kCryptoProA, 5), NID_undef);
    EXPECT_EQ(pkcs11_gost_params_to_nid(extended.data(), extended.size()), NID_undef);
}

// Checks GOST signatures and VKO key agreement made on the token against nettle's own computation,
// for each of the two 256-bit hash choices.
TEST_F(TokenObjectsTest, GostSignatureAndVkoAgreeWithNettle) {
    load();
    loginUser();
    // keyKind is passed as the signing mode and as the VKO kind; 1 goes with the 94 hash OID and 2
    // with the 2012 256-bit one.
    struct Case {
        const unsigned char* hashOid;
        size_t hashOidLen;
        const char* id;
        int keyKind;
    };
    const Case cases[] = {{kHash94, sizeof kHash94, "g2001", 1},
                          {kHash12_256, sizeof kHash12_256, "g256", 2}};
    const ecc_curve* curve = nettle_get_gost_gc256b();  // CryptoPro-A
    for (const Case& c : cases) {
        PKCS11_KEY* key =
            generateGost(gostParams(CKK_GOSTR3410, kCryptoProA, sizeof kCryptoProA, c.hashOid,
                                    c.hashOidLen, c.id, PKCS11_KEYGEN_FLAG_EXCHANGE));
        ASSERT_NE(key, nullptr) << c.id;
        unsigned char publicValue[64];
        // The 64-byte public value is x then y, 32 little-endian bytes each.
        ASSERT_EQ(PKCS11_get_public_key_value(key, publicValue, sizeof publicValue), 1);
        mpz_t x, y;
        mpz_inits(x, y, nullptr);
        importLe(x, publicValue, 32);
        importLe(y, publicValue + 32, 32);
        ecc_point tokenPublic;
        ecc_point_init(&tokenPublic, curve);
        // ecc_point_set returns 1 only for a point on the curve, so this also checks that the
        // token's key lies on CryptoPro-A.
        ASSERT_EQ(ecc_point_set(&tokenPublic, x, y), 1);

        unsigned char hash[32];
        // A fixed, non-trivial hash: byte i is i*7+1, so the bytes run 1, 8, 15, up to 218.
        for (unsigned i = 0; i < sizeof hash; ++i) {
            hash[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        unsigned char signature[64];
        size_t signatureLen = sizeof signature;
        ASSERT_EQ(PKCS11_gost_sign(hash, sizeof hash, signature, &signatureLen, key,
                                   c.keyKind == 1 ? 1 : 2),
                  0);
        // Two 32-byte halves.
        ASSERT_EQ(signatureLen, 64u);
        dsa_signature sig;
        dsa_signature_init(&sig);
        mpz_import(sig.s, 32, 1, 1, 0, 0, signature);  // s then r, each big-endian
        mpz_import(sig.r, 32, 1, 1, 0, 0, signature + 32);
        EXPECT_EQ(gostdsa_verify(&tokenPublic, sizeof hash, hash, &sig), 1) << c.id;
        // Flipping one bit of the hash must make verification fail, so the check above actually
        // depends on the hash.
        hash[0] ^= 1;
        EXPECT_EQ(gostdsa_verify(&tokenPublic, sizeof hash, hash, &sig), 0) << c.id;

        // The peer's ephemeral key in nettle; both sides must reach the same key-encryption key.
        mpz_t e;
        // A fixed scalar stands in for the peer's ephemeral private key.
        mpz_init_set_str(e, "1D2C3B4A5968778695A4B3C2D1E0F0E1D2C3B4A5968778695A4B3C2D1E0F0E", 16);
        ecc_scalar peer;
        ecc_scalar_init(&peer, curve);
        // ecc_scalar_set returns 1 only when the value is a valid scalar for the curve.
        ASSERT_EQ(ecc_scalar_set(&peer, e), 1);
        ecc_point peerPublic;
        ecc_point_init(&peerPublic, curve);
        // The peer's public point is e times the generator.
        ecc_point_mul_g(&peerPublic, &peer);
        ecc_point_get(&peerPublic, x, y);
        // Zeroed first, so that when x or y exports to fewer than 32 bytes its high bytes stay
        // zero; order -1 writes the coordinates little-endian, the same way the token reads them.
        unsigned char peerValue[64] = {};
        mpz_export(peerValue, nullptr, -1, 1, 0, 0, x);
        mpz_export(peerValue + 32, nullptr, -1, 1, 0, 0, y);
        // The 8-byte UKM must be the same on both sides.
        const unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        unsigned char tokenKek[32];
        size_t tokenKekLen = sizeof tokenKek;
        ASSERT_EQ(PKCS11_VKO_compute_key(peerValue, sizeof peerValue, ukm, sizeof ukm, tokenKek,
                                         &tokenKekLen, key, c.keyKind),
                  0)
            << c.id;
        unsigned char point[64];
        // nettle multiplies the token's public point by the peer scalar and the UKM, giving the
        // 64-byte shared point that the token derives from its own private key.
        gostdsa_vko(&peer, &tokenPublic, sizeof ukm, ukm, point);
        unsigned char expected[32];
        // Kind 1 hashes the point with GOST R 34.11-94 (CryptoPro parameters) and kind 2 with
        // Streebog-256; both give 32 bytes.
        if (c.keyKind == 1) {
            gosthash94cp_ctx h;
            gosthash94cp_init(&h);
            gosthash94cp_update(&h, sizeof point, point);
            gosthash94cp_digest(&h, sizeof expected, expected);
        } else {
            streebog256_ctx h;
            streebog256_init(&h);
            streebog256_update(&h, sizeof point, point);
            streebog256_digest(&h, sizeof expected, expected);
        }
        EXPECT_EQ(Bytes(tokenKek, tokenKek + 32), Bytes(expected, expected + 32)) << c.id;
        // Kind 8 and short public values are refused before the token is asked.
        EXPECT_EQ(PKCS11_VKO_compute_key(peerValue, sizeof peerValue, ukm, sizeof ukm, tokenKek,
                                         &tokenKekLen, key, 8),
                  -1);
        if (c.keyKind == 2) {
            // 63 bytes is one short of a full x-and-y public value.
            EXPECT_EQ(PKCS11_VKO_compute_key(peerValue, 63, ukm, sizeof ukm, tokenKek, &tokenKekLen,
                                             key, 2),
                      -1);
        }
        // Frees nettle's points, scalar and signature and the GMP integers on every pass, since
        // each iteration initialises new ones.
        ecc_point_clear(&peerPublic);
        ecc_scalar_clear(&peer);
        ecc_point_clear(&tokenPublic);
        dsa_signature_clear(&sig);
        mpz_clears(x, y, e, nullptr);
    }
}

// Checks that an RSA key generated on the token works through OpenSSL's signing, verification and
// decryption.
TEST_F(TokenObjectsTest, RsaKeysWorkThroughTheLibrarysRsaMethod) {
    load();
    loginUser();
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(PKCS11_enum_keys(m_slot->token, &keys, &count), 0);
    // Only the id "rsa" and the exchange flag are used here; the GOST curve and hash fields stay
    // empty.
    auto params = gostParams(0, nullptr, 0, nullptr, 0, "rsa", PKCS11_KEYGEN_FLAG_EXCHANGE);
    ASSERT_EQ(PKCS11_generate_rsa_key(m_slot->token, 2048, &params), 0);
    PKCS11_KEY* key = PKCS11_find_key_by_id(m_slot->token, params.id, params.idLen);
    ASSERT_NE(key, nullptr);
    // A 2048-bit key reports 256 bytes.
    EXPECT_EQ(PKCS11_get_key_size(key), 256);
    EVP_PKEY* pkey = PKCS11_get_private_key(key);
    ASSERT_NE(pkey, nullptr);
    // The private and public accessors return the same EVP_PKEY object.
    EXPECT_EQ(PKCS11_get_public_key(key), pkey);

    const std::string pubPath = m_dir + "/pub.pem", dataPath = m_dir + "/data",
                      sigPath = m_dir + "/sig";
    FILE* pub = fopen(pubPath.c_str(), "w");
    // Writes the public key as PEM so that the openssl command line can use it.
    ASSERT_EQ(PEM_write_PUBKEY(pub, pkey), 1);
    fclose(pub);
    const std::string data = "signed through the token";
    std::ofstream(dataPath) << data;

    // OpenSSL signs through the RSA method's private encryption on the token.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey), 1);
    size_t sigLen = 0;
    // The first call, with a null buffer, only sets sigLen to the size needed; the second call
    // signs.
    ASSERT_EQ(EVP_DigestSign(md, nullptr, &sigLen,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    Bytes sig(sigLen);
    ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sigLen,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    EVP_MD_CTX_free(md);
    std::ofstream(sigPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(sig.data()), sigLen);
    // An independent verifier accepts the signature the token made.
    EXPECT_NE(p11test::run("openssl dgst -sha256 -verify " + pubPath + " -signature " + sigPath +
                           " " + dataPath)
                  .find("Verified OK"),
              std::string::npos);

    // The same digest signed by PKCS11_rsa_sign gives the same PKCS#1 signature.
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char direct[256];
    unsigned int directLen = 0;
    // PKCS#1 v1.5 signing is deterministic, so signing the same SHA-256 digest directly must give
    // the same bytes as the EVP path.
    ASSERT_EQ(PKCS11_rsa_sign(NID_sha256, digest, sizeof digest, direct, &directLen, key), 1);
    EXPECT_EQ(Bytes(direct, direct + directLen),
              Bytes(sig.begin(), sig.begin() + static_cast<long>(sigLen)));
    // Returns 0 for an NID_md5_sha1 request with a 35-byte digest length.
    EXPECT_EQ(PKCS11_rsa_sign(NID_md5_sha1, digest, 35, direct, &directLen, key), 0);

    // openssl encrypts to the public key; the token decrypts through the RSA method.
    const std::string encPath = m_dir + "/enc";
    // pkeyutl encrypts with PKCS#1 v1.5 padding by default, which the decryption below must match.
    p11test::run("openssl pkeyutl -encrypt -pubin -inkey " + pubPath + " -in " + dataPath +
                 " -out " + encPath);
    const Bytes encrypted = fileBytes(encPath);
    // RSA ciphertext is as long as the modulus, 256 bytes.
    ASSERT_EQ(encrypted.size(), 256u);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    // plainLen enters as the buffer size and returns as the recovered length.
    Bytes plain(256);
    size_t plainLen = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainLen, encrypted.data(), encrypted.size()),
              1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(plainLen)), data);
}

// Checks storing a certificate, finding it by hash and by id plus subject, and that a certificate
// object whose value does not parse is left out of the cache.
TEST_F(TokenObjectsTest, CertificatesStoreFindReadBackAndSkipGarbage) {
    const std::string certPath = m_dir + "/cert.der";
    // The openssl CLI makes a self-signed RSA certificate in DER form, with the subject CN=libp11.
    p11test::run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + m_dir +
                 "/k.pem -subj /CN=libp11 -days 2 "
                 "-outform DER -out " +
                 certPath);
    const Bytes der = fileBytes(certPath);
    const unsigned char* cursor = der.data();
    // d2i_X509 moves cursor past what it parsed, so a copy of the pointer is passed rather than
    // der.data() itself.
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(x509, nullptr);
    load();
    loginUser();

    // A certificate object whose value is not a certificate is left out of the cache.
    PKCS11_session_ref* ref = PKCS11_get_session_ref(m_slot);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    unsigned char garbage[] = {0x30, 0x03, 0x01, 0x02, 0x03};
    // A token certificate object whose value bytes do not parse as a certificate.
    CK_ATTRIBUTE bad[] = {{CKA_CLASS, &certClass, sizeof certClass},
                          {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_VALUE, garbage, sizeof garbage}};
    CK_OBJECT_HANDLE badObject;
    // Created directly through the module, so the library's cache does not learn of it here.
    ASSERT_EQ(ref->functionList->C_CreateObject(ref->session, bad, 4, &badObject), CKR_OK);
    // The session reference from the library is released by the caller with OPENSSL_free.
    OPENSSL_free(ref);

    PKCS11_CERT* stored = nullptr;
    const unsigned char id[] = {0xC0, 0xDE};
    // Stores with label "ab", the two-byte id and category 1, and returns the cached entry through
    // stored.
    ASSERT_EQ(PKCS11_store_certificate(m_slot->token, x509, "ab", id, sizeof id, 1, &stored), 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored->label, "ab");
    EXPECT_EQ(stored->category, 1);
    unsigned char sha1[20];
    unsigned int sha1Len = 0;
    // The SHA-1 fingerprint of the certificate's DER encoding.
    X509_digest(x509, EVP_sha1(), sha1, &sha1Len);
    EXPECT_EQ(PKCS11_find_certificate_by_hash(m_slot->token, sha1, sizeof sha1), stored);
    // A 4-byte prefix of the fingerprint still finds the certificate.
    EXPECT_EQ(PKCS11_find_certificate_by_hash(m_slot->token, sha1, 4), stored);
    // X509_NAME_oneline allocates the string when given a null buffer; it is freed below with
    // OPENSSL_free.
    char* subject = X509_NAME_oneline(X509_get_subject_name(x509), nullptr, 0);
    EXPECT_EQ(PKCS11_find_certificate_by_id_and_subject(m_slot->token, id, sizeof id, subject,
                                                        strlen(subject)),
              stored);
    // The same subject with only the first id byte does not match, so the id has to match at full
    // length.
    EXPECT_EQ(
        PKCS11_find_certificate_by_id_and_subject(m_slot->token, id, 1, subject, strlen(subject)),
        nullptr);
    OPENSSL_free(subject);

    // A fresh read of the token finds the stored certificate and skips the garbage object.
    unload();
    EXPECT_EQ(tool("--read-object --type cert --id C0DE -o " + m_dir + "/back.der").find("error"),
              std::string::npos);
    // The bytes read back are identical to the DER that was stored.
    EXPECT_EQ(fileBytes(m_dir + "/back.der"), der);
    load();
    loginUser();
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(PKCS11_enum_certs(m_slot->token, &certs, &count), 0);
    // A fresh enumeration sees only the stored certificate; the garbage object is skipped.
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(PKCS11_delete_certificate(&certs[0]), 0);
    // Enumerating again after the deletion finds no certificates.
    ASSERT_EQ(PKCS11_enum_certs(m_slot->token, &certs, &count), 0);
    EXPECT_EQ(count, 0u);
    X509_free(x509);
}

// Checks the size limit of binary data objects, name rules, and that data objects written with
// another application label are hidden.
TEST_F(TokenObjectsTest, BinaryFilesLimitsAndForeignObjects) {
    load();
    loginUser();
    PKCS11_TOKEN* token = m_slot->token;
    // One byte under the maximum, so with the one-character name the total lands exactly on the
    // limit.
    std::string big(PKCS11_BINARY_FILE_MAX_SIZE - 1, 'v');
    // Each case gives a name, a value length, the private flag and the code the create call must
    // return.
    struct Case {
        std::string name;
        size_t valueLen;
        unsigned char isPrivate;
        int expected;
    };
    const Case cases[] = {
        {"a", big.size(), 0, 0},          // name + value = 32768
        {"b", big.size() + 1, 0, 0x41B},  // one byte more
        {"", 1, 0, 0x41A},                // no name
        {"a", 1, 1, 0x41C},               // same name
        {"ab", 1, 1, 0},                  // names match only at equal length
    };
    for (const Case& c : cases) {
        PKCS11_DATA_OBJECT object{};
        // The name and value pointers stay valid through the call because c.name and value outlive
        // it.
        object.name = const_cast<char*>(c.name.c_str());
        object.name_len = static_cast<uint32_t>(c.name.size());
        std::string value(c.valueLen, 'v');
        object.value = reinterpret_cast<unsigned char*>(value.data());
        object.value_len = static_cast<uint32_t>(value.size());
        object.isPrivate = c.isPrivate;
        EXPECT_EQ(PKCS11_create_data_object(token, &object), c.expected)
            << c.name << " " << c.valueLen;
    }
    PKCS11_DATA_OBJECT read{};
    read.name = const_cast<char*>("a");
    read.name_len = 1;
    ASSERT_EQ(PKCS11_read_data_object(token, &read), 0);
    // Reading into the same structure twice still leaves one value of the full length.
    ASSERT_EQ(PKCS11_read_data_object(token, &read), 0);  // one value kept, not two
    EXPECT_EQ(read.value_len, big.size());
    // The value returned by the read is freed by the caller with OPENSSL_free.
    OPENSSL_free(read.value);

    // Another application's data object stays invisible.
    p11test::run("echo secret > " + m_dir + "/foreign");
    unload();
    // pkcs11-tool writes a data object under a different application label.
    tool("--login --pin 12345678 --write-object " + m_dir +
         "/foreign --type data --label foreign "
         "--application-label Other");
    load();
    loginUser();
    token = m_slot->token;
    PKCS11_DATA_OBJECT* files = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(PKCS11_enum_data_objects(token, &files, &count), 0);
    // Only "a" and "ab" are counted; the object written by pkcs11-tool is not.
    EXPECT_EQ(count, 2u);
    // The hidden object cannot be deleted by name and gives 0x418.
    EXPECT_EQ(PKCS11_delete_data_object(token, "foreign", 7), 0x418);
    EXPECT_NE(tool("--login --pin 12345678 -O").find("application:    'Tavinel Plugin'"),
              std::string::npos);

    // A file another process writes after this cache was read is deleted, and that is success.
    tool("--login --pin 12345678 --write-object " + m_dir +
         "/foreign --type data --label later "
         "--application-label 'Tavinel Plugin'");
    // The delete still finds the object on the token and returns 0.
    EXPECT_EQ(PKCS11_delete_data_object(token, "later", 5), 0);
    // After that deletion the name is gone, so a second delete gives 0x418.
    EXPECT_EQ(PKCS11_delete_data_object(token, "later", 5), 0x418);
    ASSERT_EQ(PKCS11_enum_data_objects(token, &files, &count), 0);
    // The count stays at 2: "later" was never in the cache and is now removed from the token.
    EXPECT_EQ(count, 2u);
}

// Checks that the file count limit applies to private and public objects separately.
TEST_F(TokenObjectsTest, BinaryFileCountLimitPerVisibility) {
    load();
    loginUser();
    PKCS11_TOKEN* token = m_slot->token;
    // Fills the private side with names f0, f1 and so on, each with no value.
    for (int i = 0; i < PKCS11_BINARY_FILE_MAX_COUNT; ++i) {
        const std::string name = "f" + std::to_string(i);
        PKCS11_DATA_OBJECT object{};
        object.name = const_cast<char*>(name.c_str());
        object.name_len = static_cast<uint32_t>(name.size());
        object.isPrivate = 1;
        ASSERT_EQ(PKCS11_create_data_object(token, &object), 0) << i;
    }
    PKCS11_DATA_OBJECT extra{};
    extra.name = const_cast<char*>("extra");
    extra.name_len = 5;
    extra.isPrivate = 1;
    // One more private object is refused with 0x41E.
    EXPECT_EQ(PKCS11_create_data_object(token, &extra), 0x41E);
    extra.isPrivate = 0;
    // The same object made public is accepted, since the public side is still empty.
    EXPECT_EQ(PKCS11_create_data_object(token, &extra), 0);
}

// Checks token-side digesting against nettle, the mechanism reports, and encryption round-trips
// with a generated symmetric key.
TEST_F(TokenObjectsTest, TokenDigestsMechanismsAndSecretKeys) {
    load();
    loginUser();
    PKCS11_TOKEN* token = m_slot->token;
    const std::string data = "digest on the token";
    // Init, update and final must be called in this order on the token. Hash choice 2 without the
    // flag gives Streebog-256, as the comparison below shows.
    ASSERT_EQ(PKCS11_digest_init(token, 2, 0), 0);
    ASSERT_EQ(PKCS11_digest_update(token, reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size()),
              0);
    unsigned char digest[32];
    size_t digestLen = sizeof digest;
    ASSERT_EQ(PKCS11_digest_final(token, digest, &digestLen), 0);
    unsigned char expected[32];
    streebog256_ctx h;
    streebog256_init(&h);
    streebog256_update(&h, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    streebog256_digest(&h, sizeof expected, expected);
    EXPECT_EQ(Bytes(digest, digest + 32), Bytes(expected, expected + 32));
    EXPECT_EQ(PKCS11_digest_init(token, 32, 0), -1);  // SHA-256 only with the flag
    // Hash choice 3 with the flag set is refused, and so is a null token.
    EXPECT_EQ(PKCS11_digest_init(token, 3, 1), -1);
    EXPECT_EQ(PKCS11_digest_init(nullptr, 2, 0), -1);

    PKCS11_mechanisms_st mechanisms{};
    ASSERT_EQ(PKCS11_get_mechanisms(m_slot, &mechanisms), 0);
    // The mask checks only need the listed bits to be set; other bits may be set as well.
    EXPECT_EQ(mechanisms.hashSupported & 0x7u, 0x7u);
    EXPECT_EQ(mechanisms.signSupported & 0x4008u, 0x4008u);  // RSA PKCS#1 up to 2048 bits
    EXPECT_EQ(mechanisms.keyExchangeSupported & 0x3u, 0x3u);
    PKCS11_mechanism_info_st info{};
    EXPECT_EQ(PKCS11_get_mechanism_info(m_slot, CKM_GOSTR3410, &info), 0);
    // An unknown mechanism returns the module's CK_RV directly rather than -1.
    EXPECT_EQ(PKCS11_get_mechanism_info(m_slot, 0x7FFFFFF0UL, &info), CKR_MECHANISM_INVALID);

    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_EQ(PKCS11_generate_gost_symmetric_key(token, "sk", 3, &key),
              -1);  // id longer than label
    // The id length of 7 is within the 11-byte label, so generation succeeds.
    ASSERT_EQ(PKCS11_generate_gost_symmetric_key(token, "session key", 7, &key), 0);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG foundCount = 0;
    // Searches by the full 11-byte label for up to four handles; exactly one key matches.
    ASSERT_EQ(PKCS11_find_secret_key_by_label(token, "session key", 11, found, &foundCount, 4), 0);
    ASSERT_EQ(foundCount, 1u);
    const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 30 bytes, not a multiple of the 8-byte IV length, and the round trip still gives back
    // exactly 30 bytes.
    const std::string plain = "sixteen byte msg and some more";
    unsigned char cipher[64];
    size_t cipherLen = sizeof cipher;
    ASSERT_EQ(PKCS11_symmetric_encrypt(token, found[0],
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       plain.size(), cipher, &cipherLen, iv, sizeof iv),
              0);
    unsigned char back[64];
    size_t backLen = sizeof back;
    ASSERT_EQ(
        PKCS11_symmetric_decrypt(token, found[0], cipher, cipherLen, back, &backLen, iv, sizeof iv),
        0);
    // Decryption with the same key and IV restores the plaintext exactly.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backLen), plain);
}
