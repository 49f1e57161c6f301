// GOST keys through the engine's ASN.1 and pkey methods: the PKCS#8 and SubjectPublicKeyInfo
// forms read and refused, printing, the parameter-set options and the control refusals. OpenSSL's
// own EC arithmetic on the GOST groups is the oracle for key values.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "gost-common/gost_asn1.h"
#include "orig/gost_asn1_meth.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace {

using namespace tvtest;

class GostKeys : public EngineSuite {};

// Creates the context on the test engine by algorithm NID, so the engine's pkey method for that
// NID handles everything asked of it.
openssl::EvpPkeyCtxPtr ctxFor(int nid) {
    return openssl::EvpPkeyCtxPtr(EVP_PKEY_CTX_new_id(nid, g_engine));
}

// DER of GOST_KEY_PARAMS {curve, hash (NID_undef: absent)} as a SEQUENCE string.
ASN1_STRING* keyParams(int curve, int hash) {
    // The structure is encoded and freed at once. The returned string takes the DER buffer through
    // ASN1_STRING_set0 without a copy, and callers hand the string on to set0 calls that take it
    // over.
    GOST_KEY_PARAMS* params = GOST_KEY_PARAMS_new();
    params->key_params = OBJ_nid2obj(curve);
    if (hash != NID_undef) {
        params->hash_params = OBJ_nid2obj(hash);
    }
    unsigned char* der = nullptr;
    const int length = i2d_GOST_KEY_PARAMS(params, &der);
    GOST_KEY_PARAMS_free(params);
    ASN1_STRING* s = ASN1_STRING_new();
    ASN1_STRING_set0(s, der, length);
    return s;
}

Bytes leBytes(const BIGNUM* bn, int size) {
    Bytes out(static_cast<size_t>(size));
    // Pads to a fixed width, least significant byte first, the byte order the private-key octets
    // use in this file. A small value ends in zero bytes.
    BN_bn2lebinpad(bn, out.data(), size);
    return out;
}

// A PKCS#8 key of the algorithm on the curve with the given private-key octets.
openssl::EvpPkeyPtr fromPkcs8(int algorithm, int curve, int hash, const Bytes& octets) {
    // EVP_PKCS82PKEY makes the engine's private-key decoder for `algorithm` do the parsing. On
    // refusal the result is null and the decoder's reason stays queued. Freeing p8 also frees the
    // parameters and data it took with set0.
    PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
    // One spare byte: an empty key is still an allocation.
    auto* data = static_cast<unsigned char*>(OPENSSL_zalloc(octets.size() + 1));
    if (!octets.empty()) {
        std::memcpy(data, octets.data(), octets.size());
    }
    // The octets go in exactly as given, so each test picks the inner form itself: bare bytes, or
    // a TLV built by der().
    PKCS8_pkey_set0(p8, OBJ_nid2obj(algorithm), 0, V_ASN1_SEQUENCE, keyParams(curve, hash), data,
                    static_cast<int>(octets.size()));
    EVP_PKEY* pkey = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return openssl::EvpPkeyPtr(pkey);
}

// Builds one DER TLV, using the short length form below 128 bytes and the 0x81 form up to 255. For
// example, 64 bytes of content give tag, 0x40, content; 128 bytes give tag, 0x81, 0x80, content.
Bytes der(const Bytes& content, int tag) {
    Bytes out{static_cast<unsigned char>(tag)};
    if (content.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<unsigned char>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// OpenSSL's d·G on the key's group.
bool publicMatchesPrivate(const EVP_PKEY* pkey) {
    const EC_KEY* ec = ecOf(pkey);
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    EC_POINT* q = EC_POINT_new(group);
    // With only the scalar given, EC_POINT_mul multiplies the group generator, so q is OpenSSL's
    // own d·G. EC_POINT_cmp returns 0 for equal points.
    const bool ok =
        EC_POINT_mul(group, q, EC_KEY_get0_private_key(ec), nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_cmp(group, q, EC_KEY_get0_public_key(ec), nullptr) == 0;
    EC_POINT_free(q);
    return ok;
}

TEST_F(GostKeys, Pkcs8PrivateKeyForms) {
    openssl::EvpPkeyPtr ref = generateGostKey(g_engine, NID_id_GostR3410_2012_256, "B");
    ASSERT_TRUE(ref);
    // The order comes from an engine-generated key on TC26-256-B, the curve every PKCS#8 key below
    // is read on.
    const BIGNUM* q = EC_GROUP_get0_order(EC_KEY_get0_group(ecOf(ref.get())));
    openssl::BignumPtr k(BN_new()), m(BN_new()), expected(BN_new());
    BN_CTX* bnCtx = BN_CTX_new();
    ASSERT_EQ(BN_rand_range(k.get(), q), 1);
    ASSERT_EQ(BN_rand_range(m.get(), q), 1);
    // Both factors are drawn below q, so expected = k·m mod q is the scalar a key-plus-mask must
    // unmask to.
    ASSERT_EQ(BN_mod_mul(expected.get(), k.get(), m.get(), q, bnCtx), 1);
    BN_CTX_free(bnCtx);
    const Bytes kLe = leBytes(k.get(), 32);
    Bytes masked = kLe;
    const Bytes mLe = leBytes(m.get(), 32);
    // masked is k followed by m, each 32 little-endian bytes, 64 in all: twice the key size.
    masked.insert(masked.end(), mLe.begin(), mLe.end());

    // Key followed by a mask: key × mask mod q; the same inside MASKED_GOST_KEY.
    const int curve = NID_id_tc26_gost_3410_2012_256_paramSetB;
    openssl::EvpPkeyPtr plainMasked =
        fromPkcs8(NID_id_GostR3410_2012_256, curve, NID_undef, masked);
    ASSERT_TRUE(plainMasked);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(ecOf(plainMasked.get())), expected.get()), 0);
    EXPECT_TRUE(publicMatchesPrivate(plainMasked.get()));
    // The wrapped form is a SEQUENCE of the masked OCTET STRING followed by a 64-byte OCTET STRING
    // of ones. Only the resulting private scalar is compared, not those public bytes.
    Bytes seq = der(masked, V_ASN1_OCTET_STRING);
    const Bytes pub = der(Bytes(64, 1), V_ASN1_OCTET_STRING);
    seq.insert(seq.end(), pub.begin(), pub.end());
    openssl::EvpPkeyPtr wrapped =
        fromPkcs8(NID_id_GostR3410_2012_256, curve, NID_undef, der(seq, 0x30));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(ecOf(wrapped.get())), expected.get()), 0);

    // The parameter rules, read here through PKCS#8, where OpenSSL keeps the method's reason: a
    // digest set is taken where the profile writes none (as GnuTLS takes it), a test set is not.
    EXPECT_TRUE(fromPkcs8(NID_id_GostR3410_2012_256, curve, NID_id_GostR3411_2012_256, kLe));
    ERR_clear_error();
    // The same valid 32-byte key is refused under the 2001 test parameter set, and the refusal
    // carries the parameter-format reason.
    EXPECT_FALSE(
        fromPkcs8(NID_id_GostR3410_2012_256, NID_id_GostR3410_2001_TestParamSet, NID_undef, kLe));
    EXPECT_TRUE(gostErrorQueued(tveng::gost_bad_key_parameters_format));
    Bytes seven(32, 0);
    seven[0] = 7;  // below the order of every curve
    EXPECT_TRUE(fromPkcs8(NID_id_GostR3410_2012_256, NID_id_tc26_gost_3410_2012_256_paramSetA,
                          NID_undef, seven));

    // OCTET STRING and INTEGER forms of the plain key.
    openssl::EvpPkeyPtr octets =
        fromPkcs8(NID_id_GostR3410_2012_256, curve, NID_undef, der(kLe, V_ASN1_OCTET_STRING));
    ASSERT_TRUE(octets);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(ecOf(octets.get())), k.get()), 0);
    // The INTEGER form is big-endian without padding, so its length follows k: a k whose top byte
    // is zero gives 31 content bytes.
    Bytes be(static_cast<size_t>(BN_num_bytes(k.get())));
    BN_bn2bin(k.get(), be.data());
    // Without this zero byte, a first byte of 0x80 or more would make the DER INTEGER negative.
    if ((be[0] & 0x80) != 0) {
        be.insert(be.begin(), 0);  // keeps the INTEGER positive
    }
    openssl::EvpPkeyPtr integer =
        fromPkcs8(NID_id_GostR3410_2012_256, curve, NID_undef, der(be, V_ASN1_INTEGER));
    ASSERT_TRUE(integer);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(ecOf(integer.get())), k.get()), 0);

    // A scalar whose top byte is zero, written without it (GnuTLS does so): 31 octets.
    Bytes shortLe(kLe.begin(), kLe.end() - 1);
    openssl::BignumPtr shortK(
        BN_lebin2bn(shortLe.data(), static_cast<int>(shortLe.size()), nullptr));
    openssl::EvpPkeyPtr shortKey =
        fromPkcs8(NID_id_GostR3410_2012_256, curve, NID_undef, der(shortLe, V_ASN1_OCTET_STRING));
    ASSERT_TRUE(shortKey);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(ecOf(shortKey.get())), shortK.get()), 0);
    EXPECT_TRUE(publicMatchesPrivate(shortKey.get()));

    // Refused: nothing, an INTEGER wider than the key, 64 octets for a 32-byte key, a masked key
    // whose length is no multiple of the key size, a scalar of zero, an unknown first byte, a
    // short string whose length lies (31 said, 32 follow).
    Bytes wide(34, 0x11);
    // lying keeps the header of the 31-byte form but adds a 32nd content byte after it.
    Bytes lying = der(shortLe, V_ASN1_OCTET_STRING);
    lying.push_back(0x01);
    Bytes zero(32, 0);
    // 40 bytes is neither one key of 32 nor a key plus whole masks (64, 96, and so on).
    Bytes oddMask(40, 0x22);
    const Bytes refused[] = {Bytes{},
                             der(wide, V_ASN1_INTEGER),
                             der(Bytes(64, 0x01), V_ASN1_OCTET_STRING),
                             der(der(oddMask, V_ASN1_OCTET_STRING), 0x30),
                             zero,
                             der(Bytes(8, 1), V_ASN1_BIT_STRING),
                             lying};
    for (const Bytes& octetsIn : refused) {
        ERR_clear_error();
        EXPECT_FALSE(fromPkcs8(NID_id_GostR3410_2012_256, curve, NID_undef, octetsIn))
            << octetsIn.size();
        // Each refusal must leave some error queued, whichever library raised it.
        EXPECT_NE(ERR_peek_error(), 0UL);
    }
}

// A SubjectPublicKeyInfo holding the public key of `like` under other parameters or key bytes.
openssl::EvpPkeyPtr spkiOf(const EVP_PKEY* like, int algorithm, int curve, int hash, int keyBytes) {
    // Encodes `like`'s public key and extracts its key bits, optionally cuts them, then places
    // them under the chosen algorithm and parameters in a fresh SubjectPublicKeyInfo. Decoding
    // that with d2i_PUBKEY makes the engine's public-key decoder read it, and a null result means
    // it refused.
    unsigned char* der0 = nullptr;
    const int length = i2d_PUBKEY(like, &der0);
    const unsigned char* cursor = der0;
    X509_PUBKEY* orig = d2i_X509_PUBKEY(nullptr, &cursor, length);
    OPENSSL_free(der0);
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, orig);
    // The key bits hold a DER OCTET STRING around the point, so they are decoded to reach the raw
    // bytes.
    ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &bits, bitsLength);
    if (keyBytes >= 0) {
        // Lowering the length keeps the first keyBytes bytes. For example, 63 on a 256-bit key's
        // 64-byte point drops its last byte; -1 leaves the point whole.
        octets->length = keyBytes;
    }
    unsigned char* keyDer = nullptr;
    const int keyDerLength = i2d_ASN1_OCTET_STRING(octets, &keyDer);
    ASN1_OCTET_STRING_free(octets);
    X509_PUBKEY_free(orig);
    X509_PUBKEY* pub = X509_PUBKEY_new();
    // set0 takes over both the parameters string and keyDer, so neither is freed here.
    X509_PUBKEY_set0_param(pub, OBJ_nid2obj(algorithm), V_ASN1_SEQUENCE, keyParams(curve, hash),
                           keyDer, keyDerLength);
    unsigned char* spki = nullptr;
    const int spkiLength = i2d_X509_PUBKEY(pub, &spki);
    X509_PUBKEY_free(pub);
    cursor = spki;
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &cursor, spkiLength);
    OPENSSL_free(spki);
    return openssl::EvpPkeyPtr(pkey);
}

TEST_F(GostKeys, PublicKeyParametersAndLength) {
    openssl::EvpPkeyPtr onB = generateGostKey(g_engine, NID_id_GostR3410_2012_256, "B");
    openssl::EvpPkeyPtr onA = generateGostKey(g_engine, NID_id_GostR3410_2012_256, "A");
    openssl::EvpPkeyPtr on512 = generateGostKey(g_engine, NID_id_GostR3410_2012_512, "A");
    ASSERT_TRUE(onB && onA && on512);
    const int setA = NID_id_tc26_gost_3410_2012_256_paramSetA;
    const int setB = NID_id_tc26_gost_3410_2012_256_paramSetB;
    const int h256 = NID_id_GostR3411_2012_256;
    struct Case {
        const EVP_PKEY* key;
        int algorithm, curve, hash, keyBytes;
        bool accepted;
    };
    // Any digest set or none is read, as GnuTLS reads it (softtoken-util wrote Streebog-256 on
    // TC26-256-B, where the profile writes none).
    const Case cases[] = {
        {onA.get(), NID_id_GostR3410_2012_256, setA, NID_undef, -1, true},
        {onA.get(), NID_id_GostR3410_2012_256, setA, h256, -1, true},
        {onA.get(), NID_id_GostR3410_2012_256, setA, NID_id_GostR3411_2012_512, -1, true},
        {onB.get(), NID_id_GostR3410_2012_256, setB, NID_undef, -1, true},
        {onB.get(), NID_id_GostR3410_2012_256, setB, h256, -1, true},
        {onB.get(), NID_id_GostR3410_2012_256, setB, NID_undef, 63, false},
        {onB.get(), NID_id_GostR3410_2012_512, setB, NID_undef, -1, false},
        {on512.get(), NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA,
         NID_id_GostR3411_2012_512, 64, false},
        {on512.get(), NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetA,
         NID_id_GostR3411_2012_512, -1, true},
    };
    // The refused rows are a 63-byte point, a 256-bit key under the 2012-512 algorithm, and a
    // 512-bit key cut to 64 bytes. row numbers the cases from 0 in failure messages.
    int row = 0;
    for (const Case& c : cases) {
        ERR_clear_error();
        openssl::EvpPkeyPtr got = spkiOf(c.key, c.algorithm, c.curve, c.hash, c.keyBytes);
        EXPECT_EQ(static_cast<bool>(got), c.accepted) << "row " << row;
        // (OpenSSL replaces the method's reason with its own decode error.)
        if (got) {
            // Each accepted key must compare equal to the key it was built from.
            EXPECT_EQ(EVP_PKEY_eq(got.get(), c.key), 1) << "row " << row;
        }
        ++row;
    }
}

// Key bits that are no DER OCTET STRING are a decoding error, not an allocation failure. (OpenSSL
// drops the method's errors when it decodes a SubjectPublicKeyInfo, so the method is asked.)
TEST_F(GostKeys, MalformedPublicKeyBitsAreADecodingError) {
    const int curve = NID_id_tc26_gost_3410_2012_256_paramSetA;
    // An empty input, a BIT STRING where an OCTET STRING belongs, and an OCTET STRING whose header
    // says 64 bytes while only two follow.
    const Bytes malformed[] = {
        {},                                       // nothing
        der(Bytes(64, 0x11), V_ASN1_BIT_STRING),  // another type
        {V_ASN1_OCTET_STRING, 0x40, 0x11, 0x22},  // cut short
    };
    for (const Bytes& bits : malformed) {
        SCOPED_TRACE(bits.size());
        openssl::X509PubkeyPtr pub(X509_PUBKEY_new());
        // One spare byte gives the empty case an allocation too. pub takes the buffer over through
        // set0 below.
        auto* data = static_cast<unsigned char*>(OPENSSL_zalloc(bits.size() + 1));
        if (!bits.empty()) {
            std::memcpy(data, bits.data(), bits.size());
        }
        ASSERT_EQ(X509_PUBKEY_set0_param(pub.get(), OBJ_nid2obj(NID_id_GostR3410_2012_256),
                                         V_ASN1_SEQUENCE, keyParams(curve, NID_undef), data,
                                         static_cast<int>(bits.size())),
                  1);
        openssl::EvpPkeyPtr key(EVP_PKEY_new());
        // The key only gets its type here; gostPubDecode is what fills it from pub.
        ASSERT_EQ(EVP_PKEY_set_type(key.get(), NID_id_GostR3410_2012_256), 1);
        ERR_clear_error();
        EXPECT_EQ(tveng::gostPubDecode(key.get(), pub.get()), 0);
        std::vector<int> engineReasons;
        // Drains the whole queue but keeps only reasons from the engine's library, so errors
        // raised inside OpenSSL's ASN.1 code are ignored. Exactly one nested-ASN.1 reason must
        // remain.
        for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
            if (ERR_GET_LIB(e) == ERR_TVENG_library_code()) {
                engineReasons.push_back(ERR_GET_REASON(e));
            }
        }
        EXPECT_EQ(engineReasons, std::vector<int>{ERR_R_NESTED_ASN1_ERROR});
    }
}

TEST_F(GostKeys, WrittenKeysReadBack) {
    const struct {
        int nid;
        const char* paramset;
        int curve;
    } cases[] = {{NID_id_GostR3410_2001, "XA", NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
                 {NID_id_GostR3410_2012_256, "A", NID_id_tc26_gost_3410_2012_256_paramSetA},
                 {NID_id_GostR3410_2012_512, "C", NID_id_tc26_gost_3410_2012_512_paramSetC}};
    // Each key is written as a DER private key to a memory BIO and read back. The read-back key
    // must have the same type and scalar and be equal overall.
    for (const auto& c : cases) {
        openssl::EvpPkeyPtr key = generateGostKey(g_engine, c.nid, c.paramset);
        ASSERT_TRUE(key) << c.nid;
        EXPECT_EQ(curveOf(key.get()), c.curve);
        EXPECT_TRUE(publicMatchesPrivate(key.get()));
        openssl::BioPtr mem(BIO_new(BIO_s_mem()));
        ASSERT_EQ(i2d_PrivateKey_bio(mem.get(), key.get()), 1);
        openssl::EvpPkeyPtr back(d2i_PrivateKey_bio(mem.get(), nullptr));
        ASSERT_TRUE(back) << c.nid;
        EXPECT_EQ(EVP_PKEY_get_base_id(back.get()), c.nid);
        EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(ecOf(back.get())),
                         EC_KEY_get0_private_key(ecOf(key.get()))),
                  0);
        EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
        // The size counts two 256-bit or two 512-bit values, 64 or 128 bytes, the signature length
        // checked in the signing test.
        EXPECT_EQ(EVP_PKEY_get_size(key.get()), c.nid == NID_id_GostR3410_2012_512 ? 128 : 64);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.nid == NID_id_GostR3410_2012_512 ? 512 : 256);
        int md = 0;
        // A return of 2 marks the digest as mandatory. The digest follows the algorithm: GOST R
        // 34.11-94 for 2001, and the matching 2012 digest for each 2012 size.
        EXPECT_EQ(EVP_PKEY_get_default_digest_nid(key.get(), &md), 2);
        EXPECT_EQ(md, c.nid == NID_id_GostR3410_2001       ? NID_id_GostR3411_94
                      : c.nid == NID_id_GostR3410_2012_256 ? NID_id_GostR3411_2012_256
                                                           : NID_id_GostR3411_2012_512);
    }
}

std::string bnText(const BIGNUM* bn) {
    openssl::BioPtr mem(BIO_new(BIO_s_mem()));
    // BN_print writes hex without prefix or line break, the form each printed value is expected in
    // after its label.
    BN_print(mem.get(), bn);
    char* p = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

TEST_F(GostKeys, PrintsPrivateKeyThenPointThenParameterSet) {
    openssl::EvpPkeyPtr key = generateGostKey(g_engine, NID_id_GostR3410_2001, "A");
    ASSERT_TRUE(key);
    const EC_KEY* ec = ecOf(key.get());
    openssl::BignumPtr x(BN_new()), y(BN_new());
    ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                                              x.get(), y.get(), nullptr),
              1);
    const std::string set = OBJ_nid2ln(NID_id_GostR3410_2001_CryptoPro_A_ParamSet);
    // Every line carries the indent, and the X and Y lines add three spaces after it. Trying 0 and
    // 4 shows the indent is applied to each line, not only the first.
    for (int indent : {0, 4}) {
        const std::string pad(static_cast<size_t>(indent), ' ');
        const std::string expected =
            pad + "Private key: " + bnText(EC_KEY_get0_private_key(ec)) + "\n" + pad +
            "Public key:\n" + pad + "   X:" + bnText(x.get()) + "\n" + pad +
            "   Y:" + bnText(y.get()) + "\n" + pad + "Parameter set: " + set + "\n";
        openssl::BioPtr mem(BIO_new(BIO_s_mem()));
        ASSERT_EQ(EVP_PKEY_print_private(mem.get(), key.get(), indent, nullptr), 1);
        char* p = nullptr;
        const long n = BIO_get_mem_data(mem.get(), &p);
        EXPECT_EQ(std::string(p, static_cast<size_t>(n)), expected);
    }
    openssl::BioPtr mem(BIO_new(BIO_s_mem()));
    // Printing the parameters alone, at indent 2, gives just the parameter-set line.
    ASSERT_EQ(EVP_PKEY_print_params(mem.get(), key.get(), 2, nullptr), 1);
    char* p = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &p);
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), "  Parameter set: " + set + "\n");
}

TEST_F(GostKeys, ParamsetOptions) {
    struct Case {
        int nid;
        const char* value;
        int result;  // of ctrl_str
        int curve;   // of the key paramgen makes
        int reason;  // GOST reason on refusal, 0: none
    };
    const std::string sn840 = OBJ_nid2sn(NID_id_GostR3410_2001_CryptoPro_A_ParamSet);
    const std::string sn998 = OBJ_nid2sn(NID_id_tc26_gost_3410_2012_512_paramSetA);
    const std::string sn1148 = OBJ_nid2sn(NID_id_tc26_gost_3410_2012_256_paramSetA);
    // Letters match regardless of case ("xb", "c"), and short names and dotted OIDs name sets too.
    // Both 256-bit types take the CryptoPro A set, while a 512-bit set is refused on them and a
    // 256-bit set on 2012-512. A reason of 0 skips the reason check, as for "E" and "XC".
    const Case cases[] = {
        {NID_id_GostR3410_2001, "xb", 1, NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, 0},
        {NID_id_GostR3410_2001, "XA", 1, NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet, 0},
        {NID_id_GostR3410_2001, "c", 1, NID_id_GostR3410_2001_CryptoPro_C_ParamSet, 0},
        {NID_id_GostR3410_2001, "E", 0, 0, 0},
        {NID_id_GostR3410_2001, "XC", 0, 0, 0},
        {NID_id_GostR3410_2001, sn840.c_str(), 1, NID_id_GostR3410_2001_CryptoPro_A_ParamSet, 0},
        {NID_id_GostR3410_2001, sn998.c_str(), 0, 0, tveng::gost_invalid_paramset},
        {NID_id_GostR3410_2001, "1.2.643.2.2.35.2", 1, NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
         0},
        {NID_id_GostR3410_2012_256, "d", 1, NID_id_tc26_gost_3410_2012_256_paramSetD, 0},
        {NID_id_GostR3410_2012_256, sn840.c_str(), 1, NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
         0},
        {NID_id_GostR3410_2012_256, "E", 0, 0, tveng::gost_invalid_paramset},
        {NID_id_GostR3410_2012_256, sn998.c_str(), 0, 0, tveng::gost_invalid_paramset},
        {NID_id_GostR3410_2012_512, "C", 1, NID_id_tc26_gost_3410_2012_512_paramSetC, 0},
        {NID_id_GostR3410_2012_512, "D", 0, 0, tveng::gost_invalid_paramset},
        {NID_id_GostR3410_2012_512, sn1148.c_str(), 0, 0, tveng::gost_invalid_paramset},
    };
    for (const Case& c : cases) {
        ERR_clear_error();
        // Every case gets a fresh context initialised for parameter generation, so no earlier
        // option carries over.
        openssl::EvpPkeyCtxPtr ctx = ctxFor(c.nid);
        ASSERT_TRUE(ctx);
        ASSERT_EQ(EVP_PKEY_paramgen_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", c.value), c.result)
            << c.nid << " " << c.value;
        if (c.reason != 0) {
            EXPECT_TRUE(gostErrorQueued(c.reason)) << c.value;
        }
        // Only accepted options go on to paramgen, whose result must lie on the named curve.
        if (c.result == 1) {
            EVP_PKEY* raw = nullptr;
            ASSERT_EQ(EVP_PKEY_paramgen(ctx.get(), &raw), 1) << c.value;
            openssl::EvpPkeyPtr params(raw);
            EXPECT_EQ(curveOf(params.get()), c.curve) << c.value;
        }
    }
    // A 2012-256 context given a 512-bit set through the numeric control makes a 512-bit key.
    openssl::EvpPkeyCtxPtr ctx = ctxFor(NID_id_GostR3410_2012_256);
    ASSERT_EQ(EVP_PKEY_paramgen_init(ctx.get()), 1);
    EVP_PKEY* raw = nullptr;
    // With no set chosen yet, paramgen fails and queues no_parameters_set.
    EXPECT_EQ(EVP_PKEY_paramgen(ctx.get(), &raw), 0);
    EXPECT_TRUE(gostErrorQueued(tveng::gost_no_parameters_set));
    // EVP_PKEY_ALG_CTRL + 1 passes the set as a NID. Given a 512-bit set, the generated parameters
    // come back typed 2012-512, so the set, not the context's NID, decides the key type.
    ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_ALG_CTRL + 1,
                                NID_id_tc26_gost_3410_2012_512_paramSetB, nullptr),
              1);
    ASSERT_EQ(EVP_PKEY_paramgen(ctx.get(), &raw), 1);
    openssl::EvpPkeyPtr params(raw);
    EXPECT_EQ(EVP_PKEY_get_base_id(params.get()), NID_id_GostR3410_2012_512);
}

TEST_F(GostKeys, ControlRefusals) {
    openssl::EvpPkeyPtr key = generateGostKey(g_engine, NID_id_GostR3410_2001, "A");
    ASSERT_TRUE(key);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), g_engine));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // Streebog-256 is refused for a 2001 key with invalid_digest_type. EXPECT_LE admits any
    // non-positive return, and GOST R 34.11-94 is then accepted.
    EXPECT_LE(
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbynid(NID_id_GostR3411_2012_256)),
        0);
    EXPECT_TRUE(gostErrorQueued(tveng::gost_invalid_digest_type));
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbynid(NID_id_GostR3411_94)),
              1);

    // Key-transport cipher: names and NIDs map onto the three transports; others are refused.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", "0102030405060708"), 1);
    // "zz" is no hex, so the UKM option is refused with 0.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", "zz"), 0);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_CIPHER, NID_magma_kexp15, nullptr),
              1);
    // SHA-256 names none of the transport ciphers, so the cipher control answers 0.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_CIPHER, NID_sha256, nullptr), 0);
    EXPECT_EQ(
        EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, -1, const_cast<char*>("x")), 0);
    ERR_clear_error();
    // The peer-key control given 7 answers -2 and queues ctrl_call_failed.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 7, nullptr), -2);
    EXPECT_TRUE(gostErrorQueued(tveng::gost_ctrl_call_failed));

    // A signature of the wrong length is no signature: 0, nothing queued.
    openssl::EvpPkeyCtxPtr vctx(EVP_PKEY_CTX_new(key.get(), g_engine));
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    // 63 bytes is one short of a 2001 key's 64-byte signature, and verify answers 0 without
    // queuing anything.
    const unsigned char digest[32] = {1};
    const unsigned char sig[63] = {2};
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig, sizeof sig, digest, sizeof digest), 0);
    EXPECT_EQ(ERR_peek_error(), 0UL);

    // gost-mac: the "key" option takes exactly 32 characters.
    openssl::EvpPkeyCtxPtr mac = ctxFor(NID_id_Gost28147_89_MAC);
    ASSERT_EQ(EVP_PKEY_keygen_init(mac.get()), 1);
    ERR_clear_error();
    // 31 characters are refused with invalid_mac_key_length; 32 are accepted.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(mac.get(), "key", "0123456789abcdef0123456789abcde"), 0);
    EXPECT_TRUE(gostErrorQueued(tveng::gost_invalid_mac_key_length));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(mac.get(), "key", "0123456789abcdef0123456789abcdef"), 1);
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(mac.get(), "paramset", "no-such-paramset"), 0);
    EXPECT_TRUE(gostErrorQueued(tveng::gost_invalid_mac_params));
    openssl::EvpPkeyCtxPtr omac = ctxFor(NID_magma_mac);
    ASSERT_EQ(EVP_PKEY_keygen_init(omac.get()), 1);
    // The Magma MAC context answers -2 to the paramset option, unlike the 0 given by the gost-mac
    // context.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(omac.get(), "paramset", "id-tc26-gost-28147-param-Z"), -2);
}

TEST_F(GostKeys, SignaturesVerifyAndBadOnesGiveZeroQuietly) {
    const struct {
        int nid;
        const char* paramset;
    } cases[] = {{NID_id_GostR3410_2001, "B"},
                 {NID_id_GostR3410_2012_256, "A"},
                 {NID_id_GostR3410_2012_512, "B"}};
    const unsigned char message[] = "message to sign";
    for (const auto& c : cases) {
        openssl::EvpPkeyPtr key = generateGostKey(g_engine, c.nid, c.paramset);
        ASSERT_TRUE(key) << c.nid;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, g_engine, key.get()), 1);
        size_t length = 0;
        // The first call, with a null buffer, only reports the length; the second signs into a
        // buffer of that size.
        ASSERT_EQ(EVP_DigestSign(md, nullptr, &length, message, sizeof message), 1);
        Bytes sig(length);
        ASSERT_EQ(EVP_DigestSign(md, sig.data(), &length, message, sizeof message), 1);
        EXPECT_EQ(length, static_cast<size_t>(EVP_PKEY_get_size(key.get())));
        EVP_MD_CTX_free(md);

        // Returns the init result if init fails, otherwise verify's. Each verification starts from
        // a fresh context.
        const auto verify = [&](const Bytes& s) {
            EVP_MD_CTX* v = EVP_MD_CTX_new();
            int rc = EVP_DigestVerifyInit(v, nullptr, nullptr, g_engine, key.get());
            if (rc == 1) {
                rc = EVP_DigestVerify(v, s.data(), s.size(), message, sizeof message);
            }
            EVP_MD_CTX_free(v);
            return rc;
        };
        ERR_clear_error();
        EXPECT_EQ(verify(sig), 1) << c.nid;
        Bytes bad = sig;
        // Flips the lowest bit of the middle byte: byte 32 of a 64-byte signature or byte 64 of a
        // 128-byte one, the first byte of the second half.
        bad[bad.size() / 2] ^= 0x01;
        EXPECT_EQ(verify(bad), 0) << c.nid;
        // Neither the good nor the bad verification may leave an error queued.
        EXPECT_EQ(ERR_peek_error(), 0UL) << c.nid;
    }
}

TEST_F(GostKeys, Gost2001ParametersAloneRoundTrip) {
    openssl::EvpPkeyPtr key = generateGostKey(g_engine, NID_id_GostR3410_2001, "XB");
    ASSERT_TRUE(key);
    unsigned char* encoded = nullptr;
    // i2d_KeyParams writes only the domain parameters, and d2i_KeyParams reads them for the 2001
    // type into a key holding parameters alone.
    const int length = i2d_KeyParams(key.get(), &encoded);
    ASSERT_GT(length, 0);
    const unsigned char* cursor = encoded;
    openssl::EvpPkeyPtr params(d2i_KeyParams(NID_id_GostR3410_2001, nullptr, &cursor, length));
    OPENSSL_free(encoded);
    ASSERT_TRUE(params);
    EXPECT_EQ(curveOf(params.get()), NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet);
    // The decoded parameters must equal the key's and count as complete, with nothing missing.
    EXPECT_EQ(EVP_PKEY_parameters_eq(params.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_missing_parameters(params.get()), 0);

    // Parameters copied into an empty key of the type give it a key of its own on that curve.
    openssl::EvpPkeyPtr empty(EVP_PKEY_new());
    ASSERT_EQ(EVP_PKEY_copy_parameters(empty.get(), params.get()), 1);
    EXPECT_EQ(curveOf(empty.get()), NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet);
}

}  // namespace
