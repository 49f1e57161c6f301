// Scalar multiplication of the GOST curve family. Both forms run a fixed sequence of doublings
// and additions with table entries picked by full-table masked scans, so their time does not
// depend on the scalar: fixed-base (precomputed multiples of G) and variable-base (4-bit signed
// window). Used by key computation, signing, verification and VKO.
#pragma once

#include "ec_point.h"

namespace tv_crypt::ec {

constexpr int kWindowBits = 4;
constexpr int kWindowEntries = 8;  // signed digits -8..8: multiples 1..8

// Number of signed digits of an N-limb scalar.
template <int N>
constexpr int digitCount() {
    return 64 * N / kWindowBits + 1;
}

// r = k * G for an N-limb scalar k (any value below 2^(64N)).
template <int N>
void mulBase(JPoint<N>& r, const Curve& c, const Limb* k);

// r = k * P for an affine point P on the curve (Montgomery domain).
template <int N>
void mulPoint(JPoint<N>& r, const Curve& c, const APoint<N>& p, const Limb* k);

}  // namespace tv_crypt::ec
