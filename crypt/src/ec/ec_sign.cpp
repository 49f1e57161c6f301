// GOST R 34.10-2001/2012 signing and verification.
#pragma GCC optimize("no-tree-vectorize")
#include <cstring>

#include "../context.h"
#include "ec_key.h"
#include "ec_mult.h"

namespace tv_crypt::ec {

namespace {

// Caps the nonce draws in signN. An attempt fails only when kG can't be made affine or when r or s
// is zero. If every attempt fails, signN returns TV_CRYPT_ERR_COMPUTATION_FAILED.
constexpr int kSignAttempts = 32;

// x mod q for any x < 2^(64N).
template <int N>
void reduceModQ(Limb* r, const Limb* x, const Curve& c) {
    Limb t[N];
    toMont<N>(t, x, c.q);
    fromMont<N>(r, t, c.q);
}

// e = hash mod q, 0 replaced by 1.
template <int N>
void hashToScalar(Limb* e, const uint8_t* hash, const Curve& c) {
    Limb h[N];
    limbsFromBytes<N>(h, hash);
    reduceModQ<N>(e, h, c);
    // The zero mask's low bit is set only when e is zero. ORing it into the lowest limb turns 0
    // into 1 without a branch and leaves any other e unchanged.
    e[0] |= static_cast<Limb>(isZeroMask<N>(e) & 1U);
}

// One signing attempt with nonce k: r || s into out, false when r or s came out 0.
template <int N>
bool signOnce(const Curve& c, const Limb* d, const Limb* e, const Limb* k, uint8_t* out) {
    JPoint<N> kg;
    mulBase<N>(kg, c, k);
    APoint<N> a;
    // If kG can't be made affine, the attempt is reported as failed, the same as a zero r, so
    // signN moves on to a fresh nonce.
    if (!toAffine<N>(a, kg, c)) {
        return false;
    }
    Limb x[N], r[N], rM[N], dM[N], kM[N], eM[N], s[N];
    Field<N>(c).fromDomain(x, a.x);
    reduceModQ<N>(r, x, c);
    bool ok = isZeroMask<N>(r) == 0;
    if (ok) {
        toMont<N>(rM, r, c.q);
        toMont<N>(dM, d, c.q);
        toMont<N>(kM, k, c.q);
        toMont<N>(eM, e, c.q);
        // A product of two Montgomery values stays in Montgomery form, so dM becomes r*d and kM
        // becomes k*e. After the modular add and fromMont, s = (r*d + k*e) mod q.
        montMul<N>(dM, rM, dM, c.q.m, c.q.minv);
        montMul<N>(kM, kM, eM, c.q.m, c.q.minv);
        modAdd<N>(s, dM, kM, c.q.m);
        fromMont<N>(s, s, c.q);
        ok = isZeroMask<N>(s) == 0;
        if (ok) {
            uint8_t buf[8 * N];
            // The output is r then s, each 8*N bytes. out is written only when both are non-zero,
            // so a failed attempt leaves it untouched.
            limbsToBytes<N>(buf, r);
            std::memcpy(out, buf, 8 * N);
            limbsToBytes<N>(buf, s);
            std::memcpy(out + 8 * N, buf, 8 * N);
        }
    }
    // The nonce point, the affine point and the d- and k-derived products are wiped on both the
    // success and the failure path.
    wipe(&kg, sizeof kg);
    wipe(&a, sizeof a);
    wipe(dM, sizeof dM);
    wipe(kM, sizeof kM);
    wipe(s, sizeof s);
    return ok;
}

// fixedK: a caller-chosen nonce (tests) or nullptr to draw from the context's rng.
template <int N>
int signN(tv_crypt_ec_key* key, const uint8_t* hash, const uint8_t* fixedK, uint8_t* out) {
    const Curve& c = *key->curve;
    Limb e[N];
    hashToScalar<N>(e, hash, c);
    Limb k[N];
    int rc = TV_CRYPT_ERR_COMPUTATION_FAILED;
    for (int attempt = 0; attempt < kSignAttempts; ++attempt) {
        if (fixedK != nullptr) {
            limbsFromBytes<N>(k, fixedK);
        } else {
            const int drawn = drawScalar(key->ctx->rng, c, k);
            if (drawn != TV_CRYPT_OK) {
                rc = drawn;
                break;
            }
        }
        if (signOnce<N>(c, key->d, e, k, out)) {
            rc = TV_CRYPT_OK;
            break;
        }
        // A fixed nonce would fail the same way each time, so only one attempt is made with it.
        if (fixedK != nullptr) {
            break;
        }
    }
    wipe(k, sizeof k);
    wipe(e, sizeof e);
    return rc;
}

template <int N>
int verifyN(const tv_crypt_ec_key* key, const uint8_t* hash, const uint8_t* sig) {
    const Curve& c = *key->curve;
    Limb r[N], s[N];
    limbsFromBytes<N>(r, sig);
    limbsFromBytes<N>(s, sig + 8 * N);
    // r and s must each lie in 1..q-1 before any point arithmetic. For N = 4, r comes from
    // signature bytes 0..31 and s from bytes 32..63.
    if (isZeroMask<N>(r) != 0 || isZeroMask<N>(s) != 0 || lessMask<N>(r, c.q.m) == 0 ||
        lessMask<N>(s, c.q.m) == 0) {
        return TV_CRYPT_ERR_INVALID_SIGNATURE;
    }
    Limb e[N], v[N], z1[N], z2[N], t[N];
    hashToScalar<N>(e, hash, c);
    toMont<N>(t, e, c.q);
    montInvPrime<N>(v, t, c.q);
    // z1 = s / e, z2 = -r / e (Montgomery factors cancel: mont(x) * mont(v) -> x * v).
    toMont<N>(t, s, c.q);
    montMul<N>(z1, t, v, c.q.m, c.q.minv);
    fromMont<N>(z1, z1, c.q);
    // Since r lies in 1..q-1, q - r is in the same range and stands for -r mod q.
    subN<N>(t, c.q.m, r);
    toMont<N>(t, t, c.q);
    montMul<N>(z2, t, v, c.q.m, c.q.minv);
    fromMont<N>(z2, z2, c.q);
    APoint<N> qa;
    Field<N>(c).toDomain(qa.x, key->x);
    Field<N>(c).toDomain(qa.y, key->y);
    JPoint<N> p1, p2;
    mulBase<N>(p1, c, z1);
    mulPoint<N>(p2, c, qa, z2);
    // p1 becomes z1*G + z2*Q. The signature holds when that point's x-coordinate, reduced mod q,
    // equals r.
    pointAdd<N>(p1, p1, p2, c);
    APoint<N> va;
    if (!toAffine<N>(va, p1, c)) {
        return TV_CRYPT_ERR_COMPUTATION_FAILED;
    }
    Limb x[N], rr[N];
    Field<N>(c).fromDomain(x, va.x);
    reduceModQ<N>(rr, x, c);
    return equalMask<N>(rr, r) != 0 ? TV_CRYPT_OK : TV_CRYPT_ERR_INVALID_SIGNATURE;
}

int signChecked(tv_crypt_ec_key* key, const uint8_t* hash, size_t hashLength, const uint8_t* fixedK,
                uint8_t* out, size_t* length) {
    if (key == nullptr || hash == nullptr || length == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (key->kind != TV_CRYPT_EC_KIND_GOST) {
        return TV_CRYPT_ERR_ALGORITHM_MISMATCH;
    }
    if ((keyFlags(key) & kEcHasPrivate) == 0) {
        return TV_CRYPT_ERR_INVALID_KEY;
    }
    // The rng is required only when no nonce is given, so signWithNonce works even when the key's
    // context has no rng.
    if (fixedK == nullptr && (key->ctx == nullptr || key->ctx->rng == nullptr)) {
        return TV_CRYPT_ERR_RNG_NOT_SET;
    }
    const size_t n = static_cast<size_t>(key->curve->bytes);
    if (hashLength != n) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    // A null out is a size query: *length receives 2n and nothing is signed. The query comes after
    // the key and hash checks, so it still fails on a bad key or a wrong hash length.
    if (out == nullptr) {
        *length = 2 * n;
        return TV_CRYPT_OK;
    }
    if (*length < 2 * n) {
        *length = 2 * n;
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    // A curve with 4 limbs takes the 4-limb instantiation; any other limb count takes the 8-limb
    // path.
    const int rc = key->curve->limbs == 4 ? signN<4>(key, hash, fixedK, out)
                                          : signN<8>(key, hash, fixedK, out);
    if (rc == TV_CRYPT_OK) {
        *length = 2 * n;
    }
    return rc;
}

}  // namespace

int signWithNonce(tv_crypt_ec_key* key, const uint8_t* hash, size_t hashLength, const uint8_t* k,
                  uint8_t* out, size_t* length) {
    // A null k would fall through to the rng path in signChecked, so it is rejected here.
    if (k == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    return signChecked(key, hash, hashLength, k, out, length);
}

}  // namespace tv_crypt::ec

using namespace tv_crypt::ec;

extern "C" int tv_crypt_ec_sign(tv_crypt_ec_key* key, const uint8_t* hash, size_t hash_length,
                                uint8_t* out, size_t* length) {
    return signChecked(key, hash, hash_length, nullptr, out, length);
}

extern "C" int tv_crypt_ec_verify(tv_crypt_ec_key* key, const uint8_t* hash, size_t hash_length,
                                  const uint8_t* signature, size_t signature_length) {
    if (key == nullptr || hash == nullptr || signature == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (key->kind != TV_CRYPT_EC_KIND_GOST) {
        return TV_CRYPT_ERR_ALGORITHM_MISMATCH;
    }
    const int rc = ensurePublic(key);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    const size_t n = static_cast<size_t>(key->curve->bytes);
    if (hash_length != n || signature_length != 2 * n) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    return key->curve->limbs == 4 ? verifyN<4>(key, hash, signature)
                                  : verifyN<8>(key, hash, signature);
}
