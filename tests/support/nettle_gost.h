// nettle as the outside judge of GOST R 34.10 work done on a token: signatures checked with
// gostdsa_verify, and the key-encryption key of VKO agreement computed with gostdsa_vko. Used by
// the core's token-operation tests and the plug-in's raw-signature and derive tests.
#pragma once

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/x509.h>

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#include <nettle/gosthash94.h>
#include <nettle/streebog.h>

#include <string>
#include <vector>

#include "tv/openssl_handles.h"

namespace coretest {

// The GOST R 34.11-2012 256-bit digest of the text, by nettle.
inline std::vector<unsigned char> streebog256Of(const std::string& data) {
    streebog256_ctx context;
    streebog256_init(&context);
    streebog256_update(&context, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    std::vector<unsigned char> digest(STREEBOG256_DIGEST_SIZE);
    streebog256_digest(&context, digest.size(), digest.data());
    return digest;
}

// The public point of a certificate's GOST key as nettle's numbers.
inline void gostPublicPoint(X509* certificate, mpz_t x, mpz_t y) {
    const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(X509_get0_pubkey(certificate)));
    ASSERT_NE(ec, nullptr);
    openssl::BignumPtr bx(BN_new());
    openssl::BignumPtr by(BN_new());
    ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                                              bx.get(), by.get(), nullptr),
              1);
    char* hx = BN_bn2hex(bx.get());
    char* hy = BN_bn2hex(by.get());
    mpz_set_str(x, hx, 16);
    mpz_set_str(y, hy, 16);
    OPENSSL_free(hx);
    OPENSSL_free(hy);
}

// nettle's verdict on a token signature (s then r, each big-endian) of the hash under the
// certificate's key on the curve.
inline bool nettleGostVerifies(X509* certificate, const ecc_curve* curve,
                               const std::vector<unsigned char>& hash,
                               const std::vector<unsigned char>& signature) {
    mpz_t x, y;
    mpz_inits(x, y, nullptr);
    gostPublicPoint(certificate, x, y);
    ecc_point point;
    ecc_point_init(&point, curve);
    const bool pointSet = ecc_point_set(&point, x, y) == 1;
    dsa_signature sig;
    dsa_signature_init(&sig);
    const size_t half = signature.size() / 2;
    mpz_import(sig.s, half, 1, 1, 0, 0, signature.data());
    mpz_import(sig.r, half, 1, 1, 0, 0, signature.data() + half);
    const bool verified = pointSet && gostdsa_verify(&point, hash.size(), hash.data(), &sig) == 1;
    dsa_signature_clear(&sig);
    ecc_point_clear(&point);
    mpz_clears(x, y, nullptr);
    return verified;
}

// A peer of VKO on the 256-bit curve CryptoPro-A: its public value as the token takes it (x then
// y, each little-endian) and the key-encryption key both sides must agree on.
struct VkoPeer {
    std::vector<unsigned char> publicValue;
    std::vector<unsigned char> kek;
};

// The peer with the secret scalar (hexadecimal) against the certificate's key and the user keying
// material; the agreed point is hashed with GOST R 34.11-94 (2001 keys) or Streebog-256.
inline VkoPeer nettleVko256(X509* certificate, const char* peerScalar,
                            const std::vector<unsigned char>& ukm, bool gost94) {
    VkoPeer peerSide{std::vector<unsigned char>(64), std::vector<unsigned char>(32)};
    mpz_t x, y, e;
    mpz_inits(x, y, nullptr);
    mpz_init_set_str(e, peerScalar, 16);
    const ecc_curve* curve = nettle_get_gost_gc256b();
    ecc_scalar peer;
    ecc_scalar_init(&peer, curve);
    EXPECT_EQ(ecc_scalar_set(&peer, e), 1);
    ecc_point peerPublic;
    ecc_point_init(&peerPublic, curve);
    ecc_point_mul_g(&peerPublic, &peer);
    ecc_point_get(&peerPublic, x, y);
    mpz_export(peerSide.publicValue.data(), nullptr, -1, 1, 0, 0, x);
    mpz_export(peerSide.publicValue.data() + 32, nullptr, -1, 1, 0, 0, y);

    gostPublicPoint(certificate, x, y);
    ecc_point tokenPublic;
    ecc_point_init(&tokenPublic, curve);
    EXPECT_EQ(ecc_point_set(&tokenPublic, x, y), 1);
    unsigned char point[64];
    gostdsa_vko(&peer, &tokenPublic, ukm.size(), ukm.data(), point);
    if (gost94) {
        gosthash94cp_ctx h;
        gosthash94cp_init(&h);
        gosthash94cp_update(&h, sizeof point, point);
        gosthash94cp_digest(&h, peerSide.kek.size(), peerSide.kek.data());
    } else {
        streebog256_ctx h;
        streebog256_init(&h);
        streebog256_update(&h, sizeof point, point);
        streebog256_digest(&h, peerSide.kek.size(), peerSide.kek.data());
    }
    ecc_point_clear(&tokenPublic);
    ecc_point_clear(&peerPublic);
    ecc_scalar_clear(&peer);
    mpz_clears(x, y, e, nullptr);
    return peerSide;
}

}  // namespace coretest
