// Conversions between OpenSSL GOST keys and tv_crypt keys.
#include "gost_crypt_keys.h"

#include <openssl/bn.h>
#include <openssl/obj_mac.h>

#include "gost_err.h"
#include "tv/openssl_handles.h"
#include "tv/secure_bytes.h"

namespace {

// Maps the OpenSSL curve name of the key's group to a tv_crypt curve identifier. A null key or a
// key without a group gives 0, for which tv_crypt_paramset_size returns 0.
int curveOf(const EC_KEY* ec) {
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    return group != nullptr ? gost_crypt_curve(EC_GROUP_get_curve_name(group)) : 0;
}

}  // namespace

size_t gost_crypt_size(const EC_KEY* ec) {
    return tv_crypt_paramset_size(curveOf(ec));
}

// The caller supplies 2n bytes: x goes to xy[0..n) and y to xy[n..2n), each little-endian and
// zero-padded. A coordinate longer than n bytes fails. For example, n = 32 fills 64 bytes.
int gost_point_to_le(const EC_KEY* ec, const EC_POINT* point, unsigned char* xy, size_t n) {
    openssl::BignumPtr x(BN_new());
    openssl::BignumPtr y(BN_new());
    const int half = static_cast<int>(n);
    return x && y && point != nullptr &&
                   EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x.get(), y.get(),
                                                   nullptr) &&
                   BN_bn2lebinpad(x.get(), xy, half) == half &&
                   BN_bn2lebinpad(y.get(), xy + n, half) == half
               ? 1
               : 0;
}

// Reads the same x-then-y little-endian layout that gost_point_to_le writes, builds a point on the
// key's group and sets it as the public key. It returns 0 on any failure, including a key without
// a group.
int gost_set_public_le(EC_KEY* ec, const unsigned char* xy, size_t n) {
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    const int half = static_cast<int>(n);
    openssl::BignumPtr x(BN_lebin2bn(xy, half, nullptr));
    openssl::BignumPtr y(BN_lebin2bn(xy + n, half, nullptr));
    openssl::EcPointPtr point(group != nullptr ? EC_POINT_new(group) : nullptr);
    return x && y && point &&
                   EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr) &&
                   EC_KEY_set_public_key(ec, point.get())
               ? 1
               : 0;
}

// The private scalar is reduced modulo the group order and written as n little-endian bytes, using
// secure-heap numbers. The public point takes 2n bytes. A part that was not asked for is passed as
// null with size 0, since its buffer stays empty.
gost_crypt::EcKeyPtr gost_crypt_key(const EC_KEY* ec, bool withPrivate, bool withPublic) {
    const int curve = curveOf(ec);
    const size_t n = tv_crypt_paramset_size(curve);
    tv_crypt_ctx* ctx = gost_crypt_ctx();
    if (n == 0 || ctx == nullptr) {
        GOSTerr(0, GOST_R_UNSUPPORTED_PARAMETER_SET);
        return nullptr;
    }
    tv::SecureBytes priv;
    tv::SecureBytes pub;
    if (withPrivate) {
        const BIGNUM* d = EC_KEY_get0_private_key(ec);
        openssl::SecretBignumPtr reduced(BN_secure_new());
        openssl::BnCtxPtr bnCtx(BN_CTX_secure_new());
        priv.resize(n);
        if (d == nullptr || !reduced || !bnCtx ||
            !BN_nnmod(reduced.get(), d, EC_GROUP_get0_order(EC_KEY_get0_group(ec)), bnCtx.get()) ||
            BN_bn2lebinpad(reduced.get(), priv.data(), static_cast<int>(n)) !=
                static_cast<int>(n)) {
            GOSTerr(0, GOST_R_KEY_IS_NOT_INITIALIZED);
            return nullptr;
        }
    }
    if (withPublic) {
        pub.resize(2 * n);
        if (!gost_point_to_le(ec, EC_KEY_get0_public_key(ec), pub.data(), n)) {
            GOSTerr(0, GOST_R_PUBLIC_KEY_UNDEFINED);
            return nullptr;
        }
    }
    tv_crypt_ec_key* raw = nullptr;
    int rc = tv_crypt_ec_key_new(ctx, TV_CRYPT_EC_KIND_GOST, curve, &raw);
    // The key is owned from the moment it is created, so it is freed if setting its values fails.
    gost_crypt::EcKeyPtr key(raw);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_ec_key_set(key.get(), withPublic ? pub.data() : nullptr, pub.size(),
                                 withPrivate ? priv.data() : nullptr, priv.size(), 0);
    }
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    return key;
}
