// The GOST parameter sets of the curve family: published constants turned into limbs with their
// Montgomery constants, looked up by algorithm identifier. Used by keys, signing and VKO.
#pragma once

#include "../../tv_crypt.h"
#include "ec_arith.h"

namespace tv_crypt::ec {

// The two test parameter sets: GOST R 34.10-2001's is public (the plug-ins' engine offers it);
// the 512-bit one serves known-answer tests only.
constexpr int kCurveTest256 = TV_CRYPT_CURVE_GOST2001_TEST;
constexpr int kCurveTest512 = 0x101;

struct BaseTable;

struct Curve {
    int id;
    int limbs;  // N: 4 or 8
    int bytes;  // n: 32 or 64
    int qbits;  // bit length of q
    int cofactor;
    int slot;       // index of the record (its base table)
    bool aMinus3;   // a = -3: the cheaper doubling
    bool pSpecial;  // p = 2^(64N) - pc: plain residues with folding reduction; else Montgomery
    Limb pc;
    Modulus p;  // for a special p, one = 1 (the field's values are not in Montgomery form)
    Modulus q;
    // Plain values (for checks and output).
    Limb a[kMaxLimbs];
    Limb b[kMaxLimbs];
    Limb gx[kMaxLimbs];
    Limb gy[kMaxLimbs];
    // Field-domain values (Montgomery form unless pSpecial) for computation.
    Limb aM[kMaxLimbs];
    Limb bM[kMaxLimbs];
    Limb gxM[kMaxLimbs];
    Limb gyM[kMaxLimbs];
};

// The parameter set of an identifier (public ones and the two test sets), or nullptr.
const Curve* curveById(int id);

// Multiples of the base point for fixed-base multiplication; built on first use.
const BaseTable& baseTable(const Curve& curve);

}  // namespace tv_crypt::ec
