// GOST key objects: creation, generation, setting with checks, the lazily computed public point.
#pragma GCC optimize("no-tree-vectorize")
#include "ec_key.h"

#include <cstring>

#include "../context.h"
#include "ec_mult.h"

namespace tv_crypt::ec {

namespace {

// Anything inside either inclusive identifier range passes, and the ranges are the same ones
// tv_crypt_paramset_size uses, so the two functions must change together.
bool isPublicCurve(int id) {
    return id == TV_CRYPT_CURVE_GOST2001_TEST ||
           (id >= TV_CRYPT_CURVE_TC26_256_A && id <= TV_CRYPT_CURVE_CRYPTOPRO_C) ||
           (id >= TV_CRYPT_CURVE_TC26_512_A && id <= TV_CRYPT_CURVE_TC26_512_C);
}

template <int N>
int drawScalarN(tv_crypt_rng_fn source, const Curve& c, Limb* out) {
    // Sized for the widest draw of this N, since limbsFromBytes<N> reads 8N bytes; the source
    // fills c.bytes of them, which is 32 for four limbs and 64 for eight.
    uint8_t buf[8 * N];
    // Starting from the RNG error means both a source failure (the break below) and 32 rejected
    // draws return it.
    int rc = TV_CRYPT_ERR_RNG_FAILED;
    for (int attempt = 0; attempt < 32; ++attempt) {
        if (source(buf, static_cast<size_t>(c.bytes)) != 0) {
            break;
        }
        Limb k[N];
        limbsFromBytes<N>(k, buf);
        // The draw is cut to q's bit length: for a 256-bit q the excess is 0 and nothing is
        // masked; for a 255-bit q the top bit of the last limb is cleared. Because q is at least
        // 2^(qbits-1), fewer than half of the masked draws can be rejected.
        const int excess = 64 * N - c.qbits;
        if (excess > 0) {
            k[N - 1] &= ~Limb{0} >> excess;
        }
        // Rejection sampling: 0 and every value at or above q are redrawn, so an accepted value is
        // uniform over [1, q-1].
        const bool usable = isZeroMask<N>(k) == 0 && lessMask<N>(k, c.q.m) != 0;
        if (usable) {
            copy<N>(out, k);
            rc = TV_CRYPT_OK;
        }
        // Every candidate is wiped, whether it was accepted or not.
        wipe(k, sizeof k);
        if (usable) {
            break;
        }
    }
    wipe(buf, sizeof buf);
    return rc;
}

template <int N>
bool validPublicN(const Curve& c, const Limb* x, const Limb* y) {
    if (lessMask<N>(x, c.p.m) == 0 || lessMask<N>(y, c.p.m) == 0) {
        return false;
    }
    APoint<N> pt;
    Field<N>(c).toDomain(pt.x, x);
    Field<N>(c).toDomain(pt.y, y);
    if (!onCurve<N>(pt, c)) {
        return false;
    }
    // -G has the same x and y = p - gy. The comparisons use plain values because x and y arrive
    // plain.
    Limb negGy[N];
    subN<N>(negGy, c.p.m, c.gy);
    const bool isG = equalMask<N>(x, c.gx) != 0 && equalMask<N>(y, c.gy) != 0;
    const bool isMinusG = equalMask<N>(x, c.gx) != 0 && equalMask<N>(y, negGy) != 0;
    return !isG && !isMinusG;
}

template <int N>
int computePublicN(const Curve& c, const Limb* d, Limb* x, Limb* y) {
    // toAffine fails when d*G is infinity, for example when d is a multiple of q. The onCurve test
    // rejects a result that does not satisfy the curve equation. r is wiped because it is derived
    // from the secret d.
    JPoint<N> r;
    mulBase<N>(r, c, d);
    APoint<N> a;
    int rc = TV_CRYPT_ERR_COMPUTATION_FAILED;
    if (toAffine<N>(a, r, c) && onCurve<N>(a, c)) {
        Field<N>(c).fromDomain(x, a.x);
        Field<N>(c).fromDomain(y, a.y);
        rc = TV_CRYPT_OK;
    }
    wipe(&r, sizeof r);
    return rc;
}

}  // namespace

int drawScalar(tv_crypt_rng_fn source, const Curve& c, Limb* out) {
    if (source == nullptr) {
        return TV_CRYPT_ERR_RNG_NOT_SET;
    }
    // Any curve without four limbs is treated as eight limbs, as in the two dispatchers below.
    return c.limbs == 4 ? drawScalarN<4>(source, c, out) : drawScalarN<8>(source, c, out);
}

bool validPublic(const Curve& c, const Limb* x, const Limb* y) {
    return c.limbs == 4 ? validPublicN<4>(c, x, y) : validPublicN<8>(c, x, y);
}

int computePublic(const Curve& c, const Limb* d, Limb* x, Limb* y) {
    return c.limbs == 4 ? computePublicN<4>(c, d, x, y) : computePublicN<8>(c, d, x, y);
}

// This is double-checked locking. A reader that sees kEcHasPublic through the acquire load also
// sees x and y, because the flag is published with release order only after they are written.
// Threads that arrive while the point is being computed spin on the lock. Under the lock the flag
// is tested again, so only one thread computes the point.
int ensurePublic(tv_crypt_ec_key* key) {
    if ((__atomic_load_n(&key->flags, __ATOMIC_ACQUIRE) & kEcHasPublic) != 0) {
        return TV_CRYPT_OK;
    }
    // A key holding only a public part has returned already, so reaching this line without a
    // private part means the key has no parts at all.
    if ((keyFlags(key) & kEcHasPrivate) == 0) {
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    while (__atomic_exchange_n(&key->lock, 1, __ATOMIC_ACQUIRE) != 0) {
    }
    int rc = TV_CRYPT_OK;
    if ((__atomic_load_n(&key->flags, __ATOMIC_ACQUIRE) & kEcHasPublic) == 0) {
        rc = computePublic(*key->curve, key->d, key->x, key->y);
        if (rc == TV_CRYPT_OK) {
            __atomic_or_fetch(&key->flags, kEcHasPublic, __ATOMIC_RELEASE);
        }
    }
    __atomic_store_n(&key->lock, 0, __ATOMIC_RELEASE);
    return rc;
}

// Accepts every identifier curveById knows, including the test sets that tv_crypt_ec_key_new
// refuses. The memset leaves flags (no parts) and lock (unlocked) at zero. The caller releases the
// key through tv_crypt_ec_key_free.
int keyNewOnCurve(tv_crypt_ctx* ctx, int curveId, tv_crypt_ec_key** out) {
    const Curve* curve = curveById(curveId);
    if (curve == nullptr) {
        return TV_CRYPT_ERR_INVALID_PARAMSET;
    }
    auto* key = static_cast<tv_crypt_ec_key*>(ctxAlloc(ctx, sizeof(tv_crypt_ec_key)));
    if (key == nullptr) {
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    std::memset(key, 0, sizeof *key);
    key->ctx = ctx;
    key->kind = TV_CRYPT_EC_KIND_GOST;
    key->paramset = curveId;
    key->curve = curve;
    *out = key;
    return TV_CRYPT_OK;
}

}  // namespace tv_crypt::ec

using namespace tv_crypt;
using namespace tv_crypt::ec;

extern "C" int tv_crypt_ec_key_new(tv_crypt_ctx* ctx, int kind, int paramset,
                                   tv_crypt_ec_key** out) {
    if (ctx == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (kind != TV_CRYPT_EC_KIND_GOST) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    if (!isPublicCurve(paramset)) {
        return TV_CRYPT_ERR_INVALID_PARAMSET;
    }
    return keyNewOnCurve(ctx, paramset, out);
}

// ctx is read before the wipe because the wipe clears it along with the private scalar.
extern "C" void tv_crypt_ec_key_free(tv_crypt_ec_key* key) {
    if (key == nullptr) {
        return;
    }
    tv_crypt_ctx* ctx = key->ctx;
    wipe(key, sizeof *key);
    ctxFree(ctx, key);
}

// Flags are cleared before the draw, so a failed draw leaves the key with no parts and the old
// pair is dropped. The public point for a new scalar is computed later, on demand, by
// ensurePublic.
extern "C" int tv_crypt_ec_key_generate(tv_crypt_ec_key* key) {
    if (key == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (key->ctx == nullptr || key->ctx->keygen_rng == nullptr) {
        return TV_CRYPT_ERR_RNG_NOT_SET;
    }
    key->flags = 0;
    Limb d[kMaxLimbs] = {};
    const int rc = drawScalar(key->ctx->keygen_rng, *key->curve, d);
    if (rc == TV_CRYPT_OK) {
        std::memcpy(key->d, d, sizeof d);
        key->flags = kEcHasPrivate;
    }
    wipe(d, sizeof d);
    return rc;
}

// pub holds x then y, each n bytes; priv holds n bytes. The key is changed only when every
// requested check passes, so on an error it keeps its previous parts.
extern "C" int tv_crypt_ec_key_set(tv_crypt_ec_key* key, const uint8_t* pub, size_t pub_len,
                                   const uint8_t* priv, size_t priv_len, int check) {
    if (key == nullptr || (pub == nullptr && priv == nullptr) || (pub == nullptr && pub_len != 0) ||
        (priv == nullptr && priv_len != 0)) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    const Curve& c = *key->curve;
    const size_t n = static_cast<size_t>(c.bytes);
    if ((pub != nullptr && pub_len != 2 * n) || (priv != nullptr && priv_len != n)) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    // The limbs above c.limbs stay zero. This matters because the memcmp below compares all
    // kMaxLimbs limbs and the getters read eight limbs.
    Limb d[kMaxLimbs] = {}, x[kMaxLimbs] = {}, y[kMaxLimbs] = {};
    uint8_t buf[64] = {};
    auto load = [&](Limb* r, const uint8_t* in) {
        std::memcpy(buf, in, n);
        if (c.limbs == 4) {
            limbsFromBytes<4>(r, buf);
        } else {
            limbsFromBytes<8>(r, buf);
        }
    };
    if (priv != nullptr) {
        load(d, priv);
    }
    if (pub != nullptr) {
        load(x, pub);
        load(y, pub + n);
    }
    int rc = TV_CRYPT_OK;
    // With check equal to 0 the parts are stored as given: no range test, no curve test and no
    // pairing test.
    if (check != 0) {
        if (priv != nullptr) {
            const bool inRange = c.limbs == 4
                                     ? (isZeroMask<4>(d) == 0 && lessMask<4>(d, c.q.m) != 0)
                                     : (isZeroMask<8>(d) == 0 && lessMask<8>(d, c.q.m) != 0);
            if (!inRange) {
                rc = TV_CRYPT_ERR_INVALID_KEY;
            }
        }
        if (rc == TV_CRYPT_OK && pub != nullptr && !validPublic(c, x, y)) {
            rc = TV_CRYPT_ERR_INVALID_KEY;
        }
        // When both parts are supplied, d*G is recomputed and must equal the given point exactly.
        if (rc == TV_CRYPT_OK && priv != nullptr && pub != nullptr) {
            Limb qx[kMaxLimbs] = {}, qy[kMaxLimbs] = {};
            rc = computePublic(c, d, qx, qy);
            if (rc == TV_CRYPT_OK &&
                (std::memcmp(qx, x, sizeof qx) != 0 || std::memcmp(qy, y, sizeof qy) != 0)) {
                rc = TV_CRYPT_ERR_INVALID_KEY;
            }
        }
    }
    if (rc == TV_CRYPT_OK) {
        key->flags = 0;
        std::memcpy(key->d, d, sizeof d);
        std::memcpy(key->x, x, sizeof x);
        std::memcpy(key->y, y, sizeof y);
        // Flags are written last and record only the parts that were supplied. A private-only key
        // gets its point later from ensurePublic.
        key->flags = (priv != nullptr ? kEcHasPrivate : 0U) | (pub != nullptr ? kEcHasPublic : 0U);
    }
    // x and y are public values and are not wiped.
    wipe(d, sizeof d);
    wipe(buf, sizeof buf);
    return rc;
}

// A null out is a size query. A buffer that is too short receives the needed length, 2n, together
// with the length error. Only the first n bytes of each 64-byte coordinate encoding are copied
// out.
extern "C" int tv_crypt_ec_key_get_public(tv_crypt_ec_key* key, uint8_t* out, size_t* length) {
    if (key == nullptr || length == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    const int rc = ensurePublic(key);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    const size_t n = static_cast<size_t>(key->curve->bytes);
    if (out == nullptr) {
        *length = 2 * n;
        return TV_CRYPT_OK;
    }
    if (*length < 2 * n) {
        *length = 2 * n;
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    uint8_t buf[128];
    limbsToBytes<8>(buf, key->x);
    std::memcpy(out, buf, n);
    limbsToBytes<8>(buf, key->y);
    std::memcpy(out + n, buf, n);
    *length = 2 * n;
    return TV_CRYPT_OK;
}

// This follows the same length protocol as the public getter. The staging buffer is wiped because
// it holds the scalar.
extern "C" int tv_crypt_ec_key_get_private(const tv_crypt_ec_key* key, uint8_t* out,
                                           size_t* length) {
    if (key == nullptr || length == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if ((keyFlags(key) & kEcHasPrivate) == 0) {
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    const size_t n = static_cast<size_t>(key->curve->bytes);
    if (out == nullptr) {
        *length = n;
        return TV_CRYPT_OK;
    }
    if (*length < n) {
        *length = n;
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    uint8_t buf[64];
    limbsToBytes<8>(buf, key->d);
    std::memcpy(out, buf, n);
    wipe(buf, sizeof buf);
    *length = n;
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_ec_key_get_paramset(const tv_crypt_ec_key* key) {
    // A null key gives 0, not an error code.
    return key == nullptr ? 0 : key->paramset;
}

// The result is the byte length of a scalar or of one coordinate: 32 or 64. Identifiers outside
// the listed ranges give 0.
extern "C" size_t tv_crypt_paramset_size(int paramset) {
    if (paramset == TV_CRYPT_CURVE_GOST2001_TEST ||
        (paramset >= TV_CRYPT_CURVE_TC26_256_A && paramset <= TV_CRYPT_CURVE_CRYPTOPRO_C)) {
        return 32;
    }
    if (paramset >= TV_CRYPT_CURVE_TC26_512_A && paramset <= TV_CRYPT_CURVE_TC26_512_C) {
        return 64;
    }
    return 0;
}
