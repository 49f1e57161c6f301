// The parameter-set tables, key parameters and private-key unmasking shared by both engines: every
// table curve maps to the tv_crypt curve that computes the same points as OpenSSL on the table's
// group, key parameters are written in the profile's form and read in every form GnuTLS reads,
// and unmasking agrees with libgcrypt's modular arithmetic.
#include <gtest/gtest.h>

#include <gcrypt.h>
#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gost-common/gost_asn1.h"
#include "gost-common/gost_curves.h"
#include "gost-common/gost_key_params.h"
#include "gost-common/gost_paramsets.h"
#include "gost-common/gost_private_key.h"
#include "tv/openssl_handles.h"
#include "tv_crypt.h"
#include "tv_crypt_ec.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes number as exactly size little-endian bytes, zero-padded at the high end. The check fails
// if the number does not fit.
Bytes littleEndian(const BIGNUM* number, size_t size) {
    Bytes out(size);
    EXPECT_EQ(BN_bn2lebinpad(number, out.data(), static_cast<int>(size)), static_cast<int>(size));
    return out;
}

// x || y of d * G on the table's group, little-endian.
Bytes opensslPublic(int nid, const BIGNUM* d, size_t size) {
    // The cofactor is not passed; only multiples of the generator are needed here.
    const openssl::EcGroupPtr group(gost_curve_new_group(nid, false));
    const openssl::EcPointPtr point(EC_POINT_new(group.get()));
    const openssl::BignumPtr x(BN_new()), y(BN_new());
    // With only the scalar d given, EC_POINT_mul computes d times the group's generator.
    EXPECT_EQ(EC_POINT_mul(group.get(), point.get(), d, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr),
              1);
    Bytes xy = littleEndian(x.get(), size);
    const Bytes yBytes = littleEndian(y.get(), size);
    xy.insert(xy.end(), yBytes.begin(), yBytes.end());
    return xy;
}

// Adapts RAND_bytes to the tv_crypt random callback, returning 0 on success and 1 on failure.
int opensslRandom(uint8_t* buffer, size_t length) {
    return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 0 : 1;
}

Bytes cryptPublic(int curve, const Bytes& d) {
    tv_crypt_ctx* ctx = nullptr;
    // Only the random callback is supplied; the other three stay null.
    const tv_crypt_callbacks callbacks{opensslRandom, nullptr, nullptr, nullptr};
    EXPECT_EQ(tv_crypt_ctx_new(&callbacks, &ctx), TV_CRYPT_OK);
    tv_crypt_ec_key* key = nullptr;
    EXPECT_EQ(tv_crypt_ec_key_new(ctx, TV_CRYPT_EC_KIND_GOST, curve, &key), TV_CRYPT_OK);
    // Only the private scalar is set. tv_crypt derives the public point, which is read back into 2
    // * size bytes.
    EXPECT_EQ(tv_crypt_ec_key_set(key, nullptr, 0, d.data(), d.size(), 0), TV_CRYPT_OK);
    Bytes xy(2 * d.size());
    size_t length = xy.size();
    EXPECT_EQ(tv_crypt_ec_key_get_public(key, xy.data(), &length), TV_CRYPT_OK);
    tv_crypt_ec_key_free(key);
    tv_crypt_ctx_free(ctx);
    return xy;
}

// libgcrypt's unsigned format is big-endian, so the little-endian bytes are reversed before
// scanning.
gcry_mpi_t gcryptNumber(const Bytes& littleEndianBytes) {
    const Bytes bigEndian(littleEndianBytes.rbegin(), littleEndianBytes.rend());
    gcry_mpi_t number = nullptr;
    EXPECT_EQ(gcry_mpi_scan(&number, GCRYMPI_FMT_USG, bigEndian.data(), bigEndian.size(), nullptr),
              0u);
    return number;
}

}  // namespace

// The loop runs over every table row, so a row added without a tv_crypt mapping fails at the first
// assertion.
TEST(GostParamsetsTest, EveryCurveMapsToTheTvCryptCurveOfTheSamePoints) {
    size_t count = 0;
    const GostCurveParams* curves = gost_curves(&count);
    for (size_t i = 0; i < count; ++i) {
        const int nid = curves[i].nid;
        const int curve = gost_crypt_curve(nid);
        ASSERT_NE(curve, 0) << nid;
        // Only the tc26 512-bit sets use 64-byte keys; all other table sets use 32 bytes.
        const size_t size = gost_paramset_is_tc26_512(nid) ? 64 : 32;
        ASSERT_EQ(tv_crypt_paramset_size(curve), size) << nid;
        const openssl::BignumPtr d(BN_new());
        // BN_RAND_TOP_ANY gives a scalar of at most 200 bits. That stays below the table's 256-
        // and 512-bit orders, so both sides multiply by the same unreduced value.
        ASSERT_EQ(BN_rand(d.get(), 200, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 1);
        // Both public keys are compared as little-endian x followed by y, and a mismatch reports
        // the nid.
        EXPECT_EQ(cryptPublic(curve, littleEndian(d.get(), size)),
                  opensslPublic(nid, d.get(), size))
            << nid;
    }
    // A curve outside the GOST tables maps to 0.
    EXPECT_EQ(gost_crypt_curve(NID_X9_62_prime256v1), 0);
}

TEST(GostParamsetsTest, FamiliesAndKeySizes) {
    struct Case {
        int nid;
        bool cryptoPro, tc26_256, tc26_512;
    };
    // The cases take each family's first and last set, plus the 2001 test set and a non-GOST
    // curve, which belong to no family.
    const Case cases[] = {
        {NID_id_GostR3410_2001_TestParamSet, false, false, false},
        {NID_id_GostR3410_2001_CryptoPro_A_ParamSet, true, false, false},
        {NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, true, false, false},
        {NID_id_tc26_gost_3410_2012_256_paramSetA, false, true, false},
        {NID_id_tc26_gost_3410_2012_256_paramSetD, false, true, false},
        {NID_id_tc26_gost_3410_2012_512_paramSetA, false, false, true},
        {NID_id_tc26_gost_3410_2012_512_paramSetC, false, false, true},
        {NID_X9_62_prime256v1, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gost_paramset_is_cryptopro(c.nid), c.cryptoPro) << c.nid;
        EXPECT_EQ(gost_paramset_is_tc26_256(c.nid), c.tc26_256) << c.nid;
        EXPECT_EQ(gost_paramset_is_tc26_512(c.nid), c.tc26_512) << c.nid;
    }
    EXPECT_EQ(gost_key_size(NID_id_GostR3410_2001), 32u);
    EXPECT_EQ(gost_key_size(NID_id_GostR3410_2012_256), 32u);
    EXPECT_EQ(gost_key_size(NID_id_GostR3410_2012_512), 64u);
    EXPECT_EQ(gost_key_size(NID_X9_62_id_ecPublicKey), 0u);
}

// An AlgorithmIdentifier of the algorithm with {set, digest, cipher} as parameters (NID_undef
// leaves a field out).
openssl::X509AlgorPtr keyAlgorithm(int algorithm, int set, int digest, int cipher = NID_undef) {
    const GostKeyParamsPtr params(GOST_KEY_PARAMS_new());
    params->key_params = OBJ_nid2obj(set);
    params->hash_params = digest != NID_undef ? OBJ_nid2obj(digest) : nullptr;
    params->cipher_params = cipher != NID_undef ? OBJ_nid2obj(cipher) : nullptr;
    unsigned char* der = nullptr;
    const int length = i2d_GOST_KEY_PARAMS(params.get(), &der);
    // The DER goes into a SEQUENCE string. X509_ALGOR_set0 then hands that string to out together
    // with the algorithm object.
    ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set0(sequence, der, length);
    openssl::X509AlgorPtr out(X509_ALGOR_new());
    X509_ALGOR_set0(out.get(), OBJ_nid2obj(algorithm), V_ASN1_SEQUENCE, sequence);
    return out;
}

// The outputs are reset to NID_undef first, so later checks cannot pass on values left by an
// earlier read.
GostKeyParamsRead readParams(const X509_ALGOR* algorithm, int* algorithmNid, int* set) {
    *algorithmNid = NID_undef;
    *set = NID_undef;
    return gost_key_params_decode(algorithm, algorithmNid, set);
}

// Every set with every key type: the writer writes RFC 9215's form (a digest set for 2001 keys
// and for 2012 256-bit keys on the CryptoPro sets only) for what the reader takes, and nothing
// for the rest; the reader takes any digest set or none (a 2001 key needs one) and an encryption
// set, as GnuTLS does.
TEST(GostKeyParamsTest, WriterAndReaderFollowOneRule) {
    // The list holds the 2001 test set, the five CryptoPro sets, the four tc26 256 sets, the four
    // tc26 512 sets (its test set included) and one non-GOST curve.
    const int sets[] = {NID_id_GostR3410_2001_TestParamSet,
                        NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
                        NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
                        NID_id_GostR3410_2001_CryptoPro_C_ParamSet,
                        NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
                        NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet,
                        NID_id_tc26_gost_3410_2012_256_paramSetA,
                        NID_id_tc26_gost_3410_2012_256_paramSetB,
                        NID_id_tc26_gost_3410_2012_256_paramSetC,
                        NID_id_tc26_gost_3410_2012_256_paramSetD,
                        NID_id_tc26_gost_3410_2012_512_paramSetTest,
                        NID_id_tc26_gost_3410_2012_512_paramSetA,
                        NID_id_tc26_gost_3410_2012_512_paramSetB,
                        NID_id_tc26_gost_3410_2012_512_paramSetC,
                        NID_X9_62_prime256v1};
    // Each of the three GOST key algorithms is crossed with every listed set, giving 45 pairs.
    for (const int algorithm :
         {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512}) {
        for (const int set : sets) {
            // SCOPED_TRACE labels each failure with the short names of the pair.
            SCOPED_TRACE(std::string(OBJ_nid2sn(algorithm)) + " on " + OBJ_nid2sn(set));
            const bool cryptoPro = gost_paramset_is_cryptopro(set);
            // The rule is restated independently here. 2001 keys take tc26 256 B to D but not A,
            // since only those three repeat CryptoPro curves.
            const bool allowed =
                algorithm == NID_id_GostR3410_2001
                    ? cryptoPro || (gost_paramset_is_tc26_256(set) &&
                                    set != NID_id_tc26_gost_3410_2012_256_paramSetA)
                : algorithm == NID_id_GostR3410_2012_256
                    ? cryptoPro || gost_paramset_is_tc26_256(set)
                    : gost_paramset_is_tc26_512(set);
            // The expected digest field is the 94 CryptoPro digest set for every 2001 key, the
            // 2012 256-bit digest for 2012-256 keys on CryptoPro sets, and none otherwise.
            const int digest =
                algorithm == NID_id_GostR3410_2001 ? NID_id_GostR3411_94_CryptoProParamSet
                : algorithm == NID_id_GostR3410_2012_256 && cryptoPro ? NID_id_GostR3411_2012_256
                                                                      : NID_undef;
            EXPECT_EQ(gost_key_params_allowed(algorithm, set), allowed);
            EXPECT_EQ(gost_key_params_digest(algorithm, set), allowed ? digest : NID_undef);

            const openssl::Asn1StringPtr written(gost_key_params_encode(algorithm, set));
            int readAlgorithm = NID_undef;
            int readSet = NID_undef;
            // Reading the writer's form must succeed exactly when the pair is allowed. Refused
            // pairs are still well-formed DER, so the result is refused rather than undecodable.
            const auto expected = allowed ? GostKeyParamsRead::ok : GostKeyParamsRead::refused;
            EXPECT_EQ(
                readParams(keyAlgorithm(algorithm, set, digest).get(), &readAlgorithm, &readSet),
                expected);
            if (!allowed) {
                EXPECT_EQ(written, nullptr);
                continue;
            }
            // From here the written DER is decoded again so that each field can be checked.
            ASSERT_NE(written, nullptr);
            EXPECT_EQ(ASN1_STRING_type(written.get()), V_ASN1_SEQUENCE);
            const unsigned char* cursor = ASN1_STRING_get0_data(written.get());
            const GostKeyParamsPtr params(
                d2i_GOST_KEY_PARAMS(nullptr, &cursor, ASN1_STRING_length(written.get())));
            ASSERT_TRUE(params);
            EXPECT_EQ(OBJ_obj2nid(params->key_params), set);
            EXPECT_EQ(params->hash_params != nullptr ? OBJ_obj2nid(params->hash_params) : NID_undef,
                      digest);
            // The writer never adds cipher parameters.
            EXPECT_EQ(params->cipher_params, nullptr);
            // These outputs come from the earlier successful read of the same form.
            EXPECT_EQ(readAlgorithm, algorithm);
            EXPECT_EQ(readSet, set);

            // Other forms: another digest set, none, and an encryption set besides.
            const GostKeyParamsRead withoutDigest = algorithm == NID_id_GostR3410_2001
                                                        ? GostKeyParamsRead::refused
                                                        : GostKeyParamsRead::ok;
            // Without a digest set, only 2001 keys are refused.
            EXPECT_EQ(
                readParams(keyAlgorithm(algorithm, set, NID_undef).get(), &readAlgorithm, &readSet),
                withoutDigest);
            // A digest set other than the writer's is still accepted, because the reader does not
            // check which one is given.
            EXPECT_EQ(readParams(keyAlgorithm(algorithm, set, NID_id_GostR3411_2012_512).get(),
                                 &readAlgorithm, &readSet),
                      GostKeyParamsRead::ok);
            // Cipher parameters alongside a digest set are accepted as well.
            EXPECT_EQ(readParams(keyAlgorithm(algorithm, set, NID_id_GostR3411_2012_256,
                                              NID_id_Gost28147_89_CryptoPro_A_ParamSet)
                                     .get(),
                                 &readAlgorithm, &readSet),
                      GostKeyParamsRead::ok);
        }
    }
    // An algorithm that is not a GOST key algorithm writes nothing, even with a CryptoPro set.
    EXPECT_EQ(gost_key_params_encode(NID_X9_62_id_ecPublicKey,
                                     NID_id_GostR3410_2001_CryptoPro_A_ParamSet),
              nullptr);
}

TEST(GostKeyParamsTest, ParametersThatAreNoKeyParametersAreRefused) {
    int algorithm = NID_undef;
    int set = NID_undef;
    openssl::X509AlgorPtr absent(X509_ALGOR_new());
    // Parameters of type NULL are not a SEQUENCE at all.
    X509_ALGOR_set0(absent.get(), OBJ_nid2obj(NID_id_GostR3410_2012_256), V_ASN1_NULL, nullptr);
    EXPECT_EQ(readParams(absent.get(), &algorithm, &set), GostKeyParamsRead::notSequence);
    const unsigned char integer[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(sequence, integer, sizeof integer);
    openssl::X509AlgorPtr notParams(X509_ALGOR_new());
    X509_ALGOR_set0(notParams.get(), OBJ_nid2obj(NID_id_GostR3410_2012_256), V_ASN1_SEQUENCE,
                    sequence);
    // This SEQUENCE holds DER that does not decode as key parameters, so the reader stops at
    // undecodable.
    EXPECT_EQ(readParams(notParams.get(), &algorithm, &set), GostKeyParamsRead::undecodable);
    // The failed read left the output untouched.
    EXPECT_EQ(algorithm, NID_undef);
}

TEST(GostPrivateKeyTest, UnmaskingIsTheProductModuloTheOrder) {
    // Initialises libgcrypt before its MPI functions are used.
    gcry_check_version(nullptr);
    for (const int nid :
         {NID_id_GostR3410_2001_CryptoPro_A_ParamSet, NID_id_tc26_gost_3410_2012_512_paramSetC}) {
        // The group is built without its cofactor; only its order is used.
        const openssl::EcGroupPtr group(gost_curve_new_group(nid, false));
        const size_t size = gost_paramset_is_tc26_512(nid) ? 64 : 32;
        const Bytes order = littleEndian(EC_GROUP_get0_order(group.get()), size);
        // One block checks the lone-key path, and two and three blocks check one and two masks.
        for (const size_t blocks : {1, 2, 3}) {
            Bytes data(blocks * size);
            ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(data.size())), 1);
            // libgcrypt: k * m1 * m2 mod q (a lone key is taken as it is).
            gcry_mpi_t q = gcryptNumber(order);
            // The first block is the key, and each further block multiplies it modulo q.
            gcry_mpi_t expected = gcryptNumber(Bytes(data.begin(), data.begin() + size));
            for (size_t at = size; at < data.size(); at += size) {
                gcry_mpi_t mask = gcryptNumber(Bytes(data.begin() + at, data.begin() + at + size));
                gcry_mpi_mulm(expected, expected, mask, q);
                gcry_mpi_release(mask);
            }
            const openssl::SecretBignumPtr key =
                gost_unmask_private_key(group.get(), data.data(), data.size(), size);
            ASSERT_TRUE(key) << nid << " " << blocks;
            // BN_bn2bin and gcry_mpi_aprint with GCRYMPI_FMT_USG both write big-endian bytes
            // without leading zeros, so the two byte strings compare directly.
            Bytes got(BN_num_bytes(key.get()));
            BN_bn2bin(key.get(), got.data());
            unsigned char* text = nullptr;
            size_t written = 0;
            ASSERT_EQ(gcry_mpi_aprint(GCRYMPI_FMT_USG, &text, &written, expected), 0u);
            EXPECT_EQ(got, Bytes(text, text + written)) << nid << " " << blocks;
            gcry_free(text);
            gcry_mpi_release(expected);
            gcry_mpi_release(q);
        }
    }
}

TEST(GostPrivateKeyTest, RefusesPartialBlocksAndMissingGroups) {
    const openssl::EcGroupPtr group(
        gost_curve_new_group(NID_id_GostR3410_2001_CryptoPro_A_ParamSet, false));
    // 96 bytes of filler; only the length and size arguments change between the cases.
    const Bytes data(96, 0x11);
    // A length of 0 is refused.
    EXPECT_FALSE(gost_unmask_private_key(group.get(), data.data(), 0, 32));
    // 40 bytes is not a whole number of 32-byte blocks.
    EXPECT_FALSE(gost_unmask_private_key(group.get(), data.data(), 40, 32));
    // A size of 0 is refused before it is used as a divisor.
    EXPECT_FALSE(gost_unmask_private_key(group.get(), data.data(), 32, 0));
    EXPECT_FALSE(gost_unmask_private_key(nullptr, data.data(), 64, 32));
    // 96 bytes with size 32 is a key and two masks, which is accepted.
    EXPECT_TRUE(gost_unmask_private_key(group.get(), data.data(), 96, 32));
}
