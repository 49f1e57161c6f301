// Internal view of a GOST key object and the helpers its operations share: scalar draws, the lazy
// public point, point validity. Also the known-answer hooks (fixed nonce, test parameter sets)
// that the family's tests use; nothing outside the library's tests calls them.
#pragma once

#include "../../tv_crypt.h"
#include "ec_arith.h"
#include "ec_curves.h"

constexpr unsigned kEcHasPrivate = 1U;
constexpr unsigned kEcHasPublic = 2U;

struct tv_crypt_ec_key {
    tv_crypt_ctx* ctx;
    int kind;
    tv_crypt::ec::Limb d[tv_crypt::ec::kMaxLimbs];  // private scalar
    tv_crypt::ec::Limb x[tv_crypt::ec::kMaxLimbs];  // public point, plain (not Montgomery) values
    tv_crypt::ec::Limb y[tv_crypt::ec::kMaxLimbs];
    int paramset;
    const tv_crypt::ec::Curve* curve;
    unsigned flags;
    int lock;  // guards the lazy computation of the public point
};

namespace tv_crypt::ec {

// The key's part flags as readers see them: readers of one key may run while another computes its
// public point and sets kEcHasPublic.
inline unsigned keyFlags(const tv_crypt_ec_key* key) {
    return __atomic_load_n(&key->flags, __ATOMIC_ACQUIRE);
}

// A uniform scalar in [1, q-1]: n bytes from the source, trimmed to q's bit length, redrawn
// when out of range (up to 32 draws). 0, or 4 on a source failure or 32 unusable draws.
int drawScalar(tv_crypt_rng_fn source, const Curve& c, Limb* out);

// Computes and keeps Q = d*G when the key has only its private part. 0, 1 (no private part) or 8.
int ensurePublic(tv_crypt_ec_key* key);

// x < p, y < p, on the curve, neither G nor -G (plain values).
bool validPublic(const Curve& c, const Limb* x, const Limb* y);

// Q = d*G as plain affine coordinates; 8 when it is infinity or off the curve.
int computePublic(const Curve& c, const Limb* d, Limb* x, Limb* y);

// A key on any parameter set, the internal test sets included.
int keyNewOnCurve(tv_crypt_ctx* ctx, int curveId, tv_crypt_ec_key** out);

// Signing with a caller-chosen nonce k (n little-endian bytes), for known-answer tests only.
int signWithNonce(tv_crypt_ec_key* key, const uint8_t* hash, size_t hashLength, const uint8_t* k,
                  uint8_t* out, size_t* length);

}  // namespace tv_crypt::ec
