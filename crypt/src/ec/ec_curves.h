// The GOST parameter sets of the curve family: published constants turned into limbs with their
// Montgomery constants, looked up by algorithm identifier. Used by keys, signing and VKO.
#pragma once

#include "ec_arith.h"

namespace tv_crypt::ec {

// Internal identifiers of the two test parameter sets (known-answer tests only; no public id).
constexpr int kCurveTest256 = 0x100;
constexpr int kCurveTest512 = 0x101;

struct BaseTable;

struct Curve {
    int id;
    int limbs;     // N: 4 or 8
    int bytes;     // n: 32 or 64
    int qbits;     // bit length of q
    int cofactor;
    int slot;      // index of the record (its base table)
    bool aMinus3;  // a = -3: the cheaper doubling
    bool pSpecial; // p = 2^(64N) - pc: plain residues with folding reduction; else Montgomery
    Limb pc;
    Modulus p;     // for a special p, one = 1 (the field's values are not in Montgomery form)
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
