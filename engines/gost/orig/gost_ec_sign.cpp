// GOST R 34.10 key generation, signing and verification of a ready digest: OpenSSL keys and
// signatures around tv_crypt's arithmetic.
#include "gost_ec_sign.h"

#include <openssl/bn.h>

#include <algorithm>
#include <vector>

#include "gost_crypt_keys.h"
#include "gost_err.h"
#include "gost_keys.h"
#include "tv/openssl_handles.h"
#include "tv/secure_bytes.h"

namespace {

const BIGNUM* orderOf(const EC_KEY* ec) {
    return EC_GROUP_get0_order(EC_KEY_get0_group(ec));
}

// The digest as tv_crypt takes it: an n-byte little-endian number equal to the digest mod q. A
// digest longer than the curve's numbers is reduced here; a shorter one is padded with zeros.
bool digestForCurve(const unsigned char* digest, size_t digestLen, const EC_KEY* ec, size_t n,
                    std::vector<unsigned char>* out) {
    if (digest == nullptr || (digestLen != 32 && digestLen != 64)) {
        GOSTerr(0, GOST_R_INVALID_DIGEST_TYPE);
        return false;
    }
    // Zero-filling first pads a shorter digest at the high end. A 32-byte digest on a 64-byte
    // curve fills bytes 0..31 and leaves 32..63 at zero, which as a little-endian number is the
    // same value.
    out->assign(n, 0);
    // A digest that fits in n bytes is copied as it stands. Only a longer one goes through the
    // mod-q reduction below.
    if (digestLen <= n) {
        std::copy(digest, digest + digestLen, out->begin());
        return true;
    }
    // Example: a 64-byte digest on a 32-byte curve is read little-endian, reduced by BN_nnmod into
    // [0, q), then written back as exactly n little-endian bytes. The pad call fails if the result
    // does not fit in n bytes.
    openssl::BignumPtr e(BN_lebin2bn(digest, static_cast<int>(digestLen), nullptr));
    openssl::BnCtxPtr bnCtx(BN_CTX_new());
    if (!e || !bnCtx || !BN_nnmod(e.get(), e.get(), orderOf(ec), bnCtx.get()) ||
        BN_bn2lebinpad(e.get(), out->data(), static_cast<int>(n)) != static_cast<int>(n)) {
        GOSTerr(0, ERR_R_BN_LIB);
        return false;
    }
    return true;
}

}  // namespace

int gost_ec_keygen(EC_KEY* ec) {
    if (ec == nullptr || EC_KEY_get0_group(ec) == nullptr) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // A zero n is folded into the same parameter-set error as a missing context. Both cases then
    // skip key creation and fall through the rc chain below.
    const size_t n = gost_crypt_size(ec);
    tv_crypt_ec_key* raw = nullptr;
    int rc = n == 0 || gost_crypt_ctx() == nullptr
                 ? TV_CRYPT_ERR_INVALID_PARAMSET
                 : tv_crypt_ec_key_new(
                       gost_crypt_ctx(), TV_CRYPT_EC_KIND_GOST,
                       gost_crypt_curve(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec))), &raw);
    // Owns raw whether or not creation succeeded, so every return below frees the tv_crypt key.
    gost_crypt::EcKeyPtr key(raw);
    tv::SecureBytes priv(n);
    std::vector<unsigned char> pub(2 * n);
    // Both lengths start at the buffer capacity: n bytes for the scalar, 2n for the public point.
    size_t privLen = priv.size();
    size_t pubLen = pub.size();
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_ec_key_generate(key.get());
    }
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_ec_key_get_private(key.get(), priv.data(), &privLen);
    }
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_ec_key_get_public(key.get(), pub.data(), &pubLen);
    }
    // Each step runs only while rc is still OK, so this check sees the first failure. Only the
    // parameter-set code maps to UNSUPPORTED_PARAMETER_SET; any other code maps to
    // ERROR_POINT_MUL.
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, rc == TV_CRYPT_ERR_INVALID_PARAMSET ? GOST_R_UNSUPPORTED_PARAMETER_SET
                                                               : GOST_R_ERROR_POINT_MUL);
        return 0;
    }
    // The scalar is read as exactly n little-endian bytes into a bignum from BN_secure_new. The
    // length tv_crypt wrote back into privLen is not consulted.
    openssl::SecretBignumPtr d(BN_lebin2bn(priv.data(), static_cast<int>(n), BN_secure_new()));
    if (!d || !EC_KEY_set_private_key(ec, d.get())) {
        GOSTerr(0, ERR_R_EC_LIB);
        return 0;
    }
    if (!gost_set_public_le(ec, pub.data(), n)) {
        GOSTerr(0, GOST_R_ERROR_POINT_MUL);
        return 0;
    }
    return 1;
}

ECDSA_SIG* gost_ec_sign(const unsigned char* digest, size_t digestLen, EC_KEY* ec) {
    // Signing needs only the group and the private scalar. The public point is not checked.
    if (ec == nullptr || EC_KEY_get0_group(ec) == nullptr ||
        EC_KEY_get0_private_key(ec) == nullptr) {
        GOSTerr(0, GOST_R_KEY_IS_NOT_INITIALIZED);
        return nullptr;
    }
    const size_t n = gost_crypt_size(ec);
    std::vector<unsigned char> hash;
    if (!digestForCurve(digest, digestLen, ec, n, &hash)) {
        return nullptr;
    }
    gost_crypt::EcKeyPtr key = gost_crypt_key(ec, true, false);
    if (!key) {
        return nullptr;
    }
    // tv_crypt writes r in the first n bytes and s in the next n, both little-endian. The two
    // BN_lebin2bn calls below read them back in that order.
    std::vector<unsigned char> rs(2 * n);
    size_t length = rs.size();
    const int rc = tv_crypt_ec_sign(key.get(), hash.data(), n, rs.data(), &length);
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, GOST_R_ERROR_POINT_MUL);
        return nullptr;
    }
    openssl::BignumPtr r(BN_lebin2bn(rs.data(), static_cast<int>(n), nullptr));
    openssl::BignumPtr s(BN_lebin2bn(rs.data() + n, static_cast<int>(n), nullptr));
    openssl::EcdsaSigPtr sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of r and s only on success. That is why the handles release
    // them only after it returns true; on any failure the handles free whatever was made.
    if (!r || !s || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    r.release();
    s.release();
    return sig.release();
}

int gost_ec_verify(const unsigned char* digest, size_t digestLen, const ECDSA_SIG* sig,
                   EC_KEY* ec) {
    if (ec == nullptr || EC_KEY_get0_group(ec) == nullptr ||
        EC_KEY_get0_public_key(ec) == nullptr || sig == nullptr) {
        GOSTerr(0, GOST_R_PUBLIC_KEY_UNDEFINED);
        return 0;
    }
    const BIGNUM* order = orderOf(ec);
    const BIGNUM* r = ECDSA_SIG_get0_r(sig);
    const BIGNUM* s = ECDSA_SIG_get0_s(sig);
    // r and s must both lie in [1, q-1]. Zero, negative and too-large values all get the same
    // error, before any digest work or tv_crypt call.
    if (BN_is_zero(r) || BN_is_zero(s) || BN_is_negative(r) || BN_is_negative(s) ||
        BN_cmp(r, order) >= 0 || BN_cmp(s, order) >= 0) {
        GOSTerr(0, GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q);
        return 0;
    }
    const size_t n = gost_crypt_size(ec);
    std::vector<unsigned char> hash;
    if (!digestForCurve(digest, digestLen, ec, n, &hash)) {
        return 0;
    }
    std::vector<unsigned char> rs(2 * n);
    // r then s are packed as n little-endian bytes each, the layout that gost_ec_sign reads back.
    // A value needing more than n bytes fails here.
    if (BN_bn2lebinpad(r, rs.data(), static_cast<int>(n)) != static_cast<int>(n) ||
        BN_bn2lebinpad(s, rs.data() + n, static_cast<int>(n)) != static_cast<int>(n)) {
        GOSTerr(0, GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q);
        return 0;
    }
    gost_crypt::EcKeyPtr key = gost_crypt_key(ec, false, true);
    if (!key) {
        return 0;
    }
    const int rc = tv_crypt_ec_verify(key.get(), hash.data(), n, rs.data(), rs.size());
    // A signature that simply does not match gets its own reason code, separate from arithmetic
    // failures.
    if (rc == TV_CRYPT_ERR_INVALID_SIGNATURE) {
        GOSTerr(0, GOST_R_SIGNATURE_MISMATCH);
        return 0;
    }
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, GOST_R_ERROR_POINT_MUL);
        return 0;
    }
    return 1;
}

// Example with sigLen 64: s goes big-endian, zero-padded, into bytes 0..31 and r into 32..63. A
// part too large for its half fails. With an odd sigLen the last byte is not written.
int gost_pack_sign(const ECDSA_SIG* sig, unsigned char* out, size_t sigLen) {
    const int half = static_cast<int>(sigLen / 2);
    if (BN_bn2binpad(ECDSA_SIG_get0_s(sig), out, half) != half ||
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), out + half, half) != half) {
        GOSTerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// Reads s from the first half and r from the second, mirroring gost_pack_sign. r and s are not
// range-checked here; gost_ec_verify checks them against q.
ECDSA_SIG* gost_unpack_sign(const unsigned char* in, size_t sigLen) {
    const int half = static_cast<int>(sigLen / 2);
    openssl::BignumPtr s(BN_bin2bn(in, half, nullptr));
    openssl::BignumPtr r(BN_bin2bn(in + half, half, nullptr));
    openssl::EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!s || !r || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    r.release();
    s.release();
    return sig.release();
}
