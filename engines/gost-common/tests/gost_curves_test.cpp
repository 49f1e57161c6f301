// Every parameter set of the table: its generator lies on its curve, has order q, and matches
// the curve libgcrypt publishes under the same name.
#include <gtest/gtest.h>

#include <gcrypt.h>
#include <openssl/bn.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>

#include "gost-common/gost_curves.h"

namespace {
// Reads one curve field from libgcrypt as hex text. An unknown curve gives an empty string, which
// no table value equals.
std::string gcryptValue(const char* curve, const char* field) {
    gcry_sexp_t params = gcry_pk_get_param(GCRY_PK_ECC, curve);
    if (params == nullptr) {
        return "";
    }
    gcry_sexp_t token = gcry_sexp_find_token(params, field, 0);
    // The token found is a list whose element at index 1 holds the number.
    gcry_mpi_t value = gcry_sexp_nth_mpi(token, 1, GCRYMPI_FMT_USG);
    unsigned char* hex = nullptr;
    gcry_mpi_aprint(GCRYMPI_FMT_HEX, &hex, nullptr, value);
    std::string text(reinterpret_cast<char*>(hex));
    gcry_free(hex);
    gcry_mpi_release(value);
    gcry_sexp_release(token);
    gcry_sexp_release(params);
    // Leading zeros are dropped, keeping at least one digit, so the text can equal the table's hex
    // strings character for character.
    while (text.size() > 1 && text[0] == '0') {
        text.erase(0, 1);
    }
    return text;
}
}  // namespace

TEST(GostCurvesTest, GeneratorsAreOnTheCurveWithOrderQ) {
    size_t count = 0;
    const GostCurveParams* curves = gost_curves(&count);
    // The table holds 13 rows; a change in its size must be reflected here.
    ASSERT_EQ(count, 13u);
    BN_CTX* ctx = BN_CTX_new();
    for (size_t i = 0; i < count; ++i) {
        // The group is built with the table's cofactor, so EC_GROUP_check tests that value as
        // well.
        EC_GROUP* group = gost_curve_new_group(curves[i].nid, true);
        ASSERT_NE(group, nullptr) << curves[i].nid;
        EXPECT_EQ(EC_GROUP_get_curve_name(group), curves[i].nid);
        // EC_GROUP_check confirms, among other things, that the generator lies on the curve.
        EXPECT_EQ(EC_GROUP_check(group, ctx), 1) << curves[i].nid;
        EC_POINT* check = EC_POINT_new(group);
        // q * G must be the point at infinity, which means the generator's order divides q.
        ASSERT_EQ(EC_POINT_mul(group, check, EC_GROUP_get0_order(group), nullptr, nullptr, ctx), 1);
        EXPECT_EQ(EC_POINT_is_at_infinity(group, check), 1) << curves[i].nid;
        EC_POINT_free(check);
        EC_GROUP_free(group);
    }
    BN_CTX_free(ctx);
    // A nid outside the table yields no group.
    EXPECT_EQ(gost_curve_new_group(NID_X9_62_prime256v1, true), nullptr);
}

TEST(GostCurvesTest, ValuesEqualLibgcryptsPublishedCurves) {
    gcry_check_version(nullptr);
    // The tc26 256-bit sets B, C and D are compared with libgcrypt's CryptoPro A, B and C curves,
    // whose values they repeat.
    const std::pair<int, const char*> cases[] = {
        {NID_id_GostR3410_2001_TestParamSet, "GOST2001-test"},
        {NID_id_GostR3410_2001_CryptoPro_A_ParamSet, "GOST2001-CryptoPro-A"},
        {NID_id_GostR3410_2001_CryptoPro_B_ParamSet, "GOST2001-CryptoPro-B"},
        {NID_id_GostR3410_2001_CryptoPro_C_ParamSet, "GOST2001-CryptoPro-C"},
        {NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet, "GOST2001-CryptoPro-XchA"},
        {NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, "GOST2001-CryptoPro-XchB"},
        {NID_id_tc26_gost_3410_2012_256_paramSetA, "GOST2012-256-A"},
        {NID_id_tc26_gost_3410_2012_256_paramSetB, "GOST2001-CryptoPro-A"},
        {NID_id_tc26_gost_3410_2012_256_paramSetC, "GOST2001-CryptoPro-B"},
        {NID_id_tc26_gost_3410_2012_256_paramSetD, "GOST2001-CryptoPro-C"},
        {NID_id_tc26_gost_3410_2012_512_paramSetA, "GOST2012-512-tc26-A"},
        {NID_id_tc26_gost_3410_2012_512_paramSetB, "GOST2012-512-tc26-B"},
        {NID_id_tc26_gost_3410_2012_512_paramSetC, "GOST2012-512-tc26-C"},
    };
    for (const auto& [nid, name] : cases) {
        const GostCurveParams* row = gost_curve_by_nid(nid);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->p, gcryptValue(name, "p")) << name;
        EXPECT_EQ(row->a, gcryptValue(name, "a")) << name;
        EXPECT_EQ(row->b, gcryptValue(name, "b")) << name;
        // libgcrypt names the order n, and the table calls it q. Generator coordinates are not
        // compared here.
        EXPECT_EQ(row->q, gcryptValue(name, "n")) << name;
    }
}
