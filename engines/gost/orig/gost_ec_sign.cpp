// GOST R 34.10 signing, verification and key generation with OpenSSL's EC and BN arithmetic.
#include "gost_ec_sign.h"

#include <openssl/bn.h>

#include <memory>

#include "gost_err.h"
#include "gost_keys.h"

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using SigPtr = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

BnPtr newBn() { return BnPtr(BN_new(), BN_clear_free); }

// e = digest read little-endian, mod q; 1 in place of 0.
bool digestNumber(const unsigned char* digest, size_t digestLen, const BIGNUM* order, BIGNUM* e, BN_CTX* ctx) {
    if (digest == nullptr || (digestLen != 32 && digestLen != 64)) {
        GOSTerr(0, GOST_R_INVALID_DIGEST_TYPE);
        return false;
    }
    if (gost_le_to_bn(digest, digestLen, e) == nullptr || !BN_mod(e, e, order, ctx)) {
        GOSTerr(0, ERR_R_BN_LIB);
        return false;
    }
    if (BN_is_zero(e)) {
        BN_one(e);
    }
    return true;
}

}  // namespace

int gost_ec_keygen(EC_KEY* ec) {
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    if (group == nullptr) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group);
    BnPtr d = newBn();
    if (!d) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    do {
        if (!BN_priv_rand_range(d.get(), order)) {
            GOSTerr(0, GOST_R_RNG_ERROR);
            return 0;
        }
    } while (BN_is_zero(d.get()));
    if (!EC_KEY_set_private_key(ec, d.get())) {
        GOSTerr(0, ERR_R_EC_LIB);
        return 0;
    }
    return gost_ec_compute_public(ec);
}

ECDSA_SIG* gost_ec_sign(const unsigned char* digest, size_t digestLen, EC_KEY* ec) {
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    const BIGNUM* d = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
    if (group == nullptr || d == nullptr) {
        GOSTerr(0, GOST_R_KEY_IS_NOT_INITIALIZED);
        return nullptr;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group);
    BnCtxPtr ctx(BN_CTX_secure_new(), BN_CTX_free);
    BnPtr e = newBn(), k = newBn(), x = newBn(), r = newBn(), s = newBn(), t = newBn();
    PointPtr point(EC_POINT_new(group), EC_POINT_free);
    if (!ctx || !e || !k || !x || !r || !s || !t || !point) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (!digestNumber(digest, digestLen, order, e.get(), ctx.get())) {
        return nullptr;
    }
    const int orderBits = BN_num_bits(order);
    do {
        do {
            if (!BN_priv_rand_range(k.get(), order)) {
                GOSTerr(0, GOST_R_RNG_ERROR);
                return nullptr;
            }
            // k' = k + q (or + 2q) has a fixed bit length, so the multiplication's time does
            // not reveal k.
            if (!BN_add(k.get(), k.get(), order) ||
                (BN_num_bits(k.get()) <= orderBits && !BN_add(k.get(), k.get(), order))) {
                GOSTerr(0, ERR_R_BN_LIB);
                return nullptr;
            }
            if (!EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get()) ||
                !EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get())) {
                GOSTerr(0, GOST_R_ERROR_POINT_MUL);
                return nullptr;
            }
            if (!BN_nnmod(r.get(), x.get(), order, ctx.get())) {
                GOSTerr(0, ERR_R_BN_LIB);
                return nullptr;
            }
        } while (BN_is_zero(r.get()));
        // s = (r d + k e) mod q
        if (!BN_mod_mul(t.get(), r.get(), d, order, ctx.get()) ||
            !BN_mod_mul(s.get(), k.get(), e.get(), order, ctx.get()) ||
            !BN_mod_add(s.get(), s.get(), t.get(), order, ctx.get())) {
            GOSTerr(0, ERR_R_BN_LIB);
            return nullptr;
        }
    } while (BN_is_zero(s.get()));
    SigPtr sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    if (!sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    r.release();
    s.release();
    return sig.release();
}

int gost_ec_verify(const unsigned char* digest, size_t digestLen, const ECDSA_SIG* sig, EC_KEY* ec) {
    const EC_GROUP* group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    const EC_POINT* pub = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
    if (group == nullptr || pub == nullptr || sig == nullptr) {
        GOSTerr(0, GOST_R_PUBLIC_KEY_UNDEFINED);
        return 0;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group);
    const BIGNUM* r = ECDSA_SIG_get0_r(sig);
    const BIGNUM* s = ECDSA_SIG_get0_s(sig);
    if (BN_is_zero(r) || BN_is_zero(s) || BN_is_negative(r) || BN_is_negative(s) || BN_cmp(r, order) >= 0 ||
        BN_cmp(s, order) >= 0) {
        GOSTerr(0, GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q);
        return 0;
    }
    BnCtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr e = newBn(), v = newBn(), z1 = newBn(), z2 = newBn(), x = newBn();
    PointPtr point(EC_POINT_new(group), EC_POINT_free);
    if (!ctx || !e || !v || !z1 || !z2 || !x || !point) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    if (!digestNumber(digest, digestLen, order, e.get(), ctx.get())) {
        return 0;
    }
    if (BN_mod_inverse(v.get(), e.get(), order, ctx.get()) == nullptr ||
        !BN_mod_mul(z1.get(), s, v.get(), order, ctx.get()) || !BN_sub(z2.get(), order, r) ||
        !BN_mod_mul(z2.get(), z2.get(), v.get(), order, ctx.get())) {
        GOSTerr(0, ERR_R_BN_LIB);
        return 0;
    }
    if (!EC_POINT_mul(group, point.get(), z1.get(), pub, z2.get(), ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get())) {
        GOSTerr(0, GOST_R_ERROR_POINT_MUL);
        return 0;
    }
    if (!BN_nnmod(x.get(), x.get(), order, ctx.get())) {
        GOSTerr(0, ERR_R_BN_LIB);
        return 0;
    }
    if (BN_cmp(x.get(), r) != 0) {
        GOSTerr(0, GOST_R_SIGNATURE_MISMATCH);
        return 0;
    }
    return 1;
}

int gost_pack_sign(const ECDSA_SIG* sig, unsigned char* out, size_t sigLen) {
    const int half = static_cast<int>(sigLen / 2);
    if (BN_bn2binpad(ECDSA_SIG_get0_s(sig), out, half) != half ||
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), out + half, half) != half) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

ECDSA_SIG* gost_unpack_sign(const unsigned char* in, size_t sigLen) {
    const int half = static_cast<int>(sigLen / 2);
    BnPtr s(BN_bin2bn(in, half, nullptr), BN_clear_free);
    BnPtr r(BN_bin2bn(in + half, half, nullptr), BN_clear_free);
    SigPtr sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    if (!s || !r || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    r.release();
    s.release();
    return sig.release();
}
