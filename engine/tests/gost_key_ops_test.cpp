// GOST base key operations on software keys: verification against libgcrypt's signatures.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "crypto/point_conv.h"
#include "orig/gost_key_ops.h"
#include "soft/soft_ec_key.h"
#include "soft_key_support.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace {

using namespace tveng;
using namespace tvtest;
class GostKeyOpsTest : public SoftKeyTest {};

// libgcrypt's GOST signature of a hash (little-endian as OpenSSL hands it) as s || r big-endian.
Bytes gcryptSign(const EC_KEY* ec, const char* curve, const Bytes& hash) {
    // n is the hash length, and it also serves as the width of the private scalar and of each
    // signature half: 32 for the two 256-bit curves, 64 for the 512-bit one. The private key is
    // padded big-endian to n bytes for libgcrypt's d.
    const size_t n = hash.size();
    Bytes d(n);
    BN_bn2binpad(EC_KEY_get0_private_key(ec), d.data(), static_cast<int>(n));
    gcry_sexp_t raw = nullptr;
    EXPECT_EQ(gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve %s) (d %b)))", curve,
                              static_cast<int>(n), d.data()),
              0);
    Sexp key(raw);
    // The hash is reversed because OpenSSL hands it over little-endian while libgcrypt reads the
    // value big-endian, so a hash beginning 01 02 is given to libgcrypt ending 02 01.
    const Bytes hashBe(hash.rbegin(), hash.rend());
    EXPECT_EQ(gcry_sexp_build(&raw, nullptr, "(data (flags gost) (value %b))", static_cast<int>(n),
                              hashBe.data()),
              0);
    Sexp data(raw);
    // raw already belongs to data, so it is cleared before gcry_pk_sign writes the signature into
    // it.
    raw = nullptr;
    if (gcry_pk_sign(&raw, data.get(), key.get()) != 0) {
        ADD_FAILURE() << "libgcrypt could not sign";
        return {};
    }
    Sexp sig(raw);
    Bytes out(2 * n);
    const char* parts[] = {"s", "r"};
    // Each part is printed unsigned and right-aligned in its n-byte half, s in bytes 0 to n-1 and
    // r in bytes n to 2n-1. A value printed in 31 bytes for n = 32 lands at offset 1 of its half,
    // after one zero byte, which keeps the fixed-width form.
    for (int i = 0; i < 2; ++i) {
        Sexp token(gcry_sexp_find_token(sig.get(), parts[i], 0));
        gcry_mpi_t mpi = gcry_sexp_nth_mpi(token.get(), 1, GCRYMPI_FMT_USG);
        size_t written = 0;
        Bytes value(n);
        EXPECT_EQ(gcry_mpi_print(GCRYMPI_FMT_USG, value.data(), n, &written, mpi), 0);
        gcry_mpi_release(mpi);
        std::copy(value.begin(), value.begin() + static_cast<long>(written),
                  out.begin() + static_cast<long>(i * n + n - written));
    }
    return out;
}

// libgcrypt's signatures verify; a changed one gives 0 and leaves the error queue empty.
TEST_F(GostKeyOpsTest, VerifyAcceptsLibgcryptSignaturesAndQuietlyRefusesOthers) {
    const struct {
        int algorithm;
        int paramNid;
        const char* gcryName;
        size_t n;
    } curves[] = {
        {NID_id_GostR3410_2001, NID_id_GostR3410_2001_CryptoPro_A_ParamSet, "GOST2001-CryptoPro-A",
         32},
        {NID_id_GostR3410_2012_256, NID_id_tc26_gost_3410_2012_256_paramSetA, "GOST2012-256-A", 32},
        {NID_id_GostR3410_2012_512, NID_id_tc26_gost_3410_2012_512_paramSetB, "GOST2012-512-tc26-B",
         64},
    };
    for (const auto& curve : curves) {
        SCOPED_TRACE(curve.gcryName);
        SoftKey key(curve.algorithm, curve.paramNid);
        ASSERT_NE(key.obj.inst, nullptr);
        key.generate();
        ASSERT_NE(EC_KEY_get0_private_key(key.ec.get()), nullptr);
        const Bytes hash = randomBytes(curve.n);
        Bytes sig = gcryptSign(key.ec.get(), curve.gcryName, hash);

        ERR_clear_error();
        EXPECT_EQ(gostBaseVerify(&key.obj, hash.data(), hash.size(), sig.data(), sig.size()), 1);
        // Bit 6 is flipped in the first byte, which lies in s, and in the last byte, which lies in
        // r. Either change must make verification answer 0.
        for (const size_t at : {size_t{0}, sig.size() - 1}) {
            Bytes changed = sig;
            changed[at] ^= 0x40;
            EXPECT_EQ(
                gostBaseVerify(&key.obj, hash.data(), hash.size(), changed.data(), changed.size()),
                0);
        }
        Bytes otherHash = hash;
        otherHash[0] ^= 1;
        EXPECT_EQ(
            gostBaseVerify(&key.obj, otherHash.data(), otherHash.size(), sig.data(), sig.size()),
            0);
        // None of the three refusals may leave an error queued: a wrong signature is an answer of
        // 0, not an error.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

}  // namespace
