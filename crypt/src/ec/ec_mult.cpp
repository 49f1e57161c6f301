// Scalar multiplication: signed 4-bit recoding, masked table scans, the per-curve table of base
// point multiples (built once, on first use, and normalised to affine with one inversion).
#pragma GCC optimize("no-tree-vectorize")
#include "ec_mult.h"

#include <mutex>
#include <vector>

#include "../context.h"

namespace tv_crypt::ec {

// The table holds digitCount<N>() windows of kWindowEntries entries, each entry 2N limbs. Entry
// (i, j) is (j+1)·16^i·G, so each window needs no doublings.
struct BaseTable {
    // Entry (window i, multiple j+1): x then y, N limbs each, Montgomery domain.
    std::vector<Limb> data;
};

namespace {

// Curve::slot indexes the tables and once-flags below, so every slot must be below this bound and
// unique to its curve.
constexpr int kMaxSlots = 16;

// Signed digits d[i] in [-8, 8] with k = sum d[i] 16^i; no branch on the scalar.
template <int N>
void recode(int* d, const Limb* k) {
    // Each nibble plus the carry becomes v; v of 8 or more is replaced by v-16 and a carry of 1
    // moves up. For k = 0x0F: i=0 gives v=15, carry 1, d0=-1; i=1 gives v=1, carry 0, d1=1; and -1
    // + 1·16 = 15. The final carry needs the extra digit d[16N].
    int carry = 0;
    for (int i = 0; i < 16 * N; ++i) {
        const int v = static_cast<int>((k[i / 16] >> (4 * (i % 16))) & 15U) + carry;
        carry = (v + 8) >> 4;
        d[i] = v - (carry << 4);
    }
    d[16 * N] = carry;
}

// Mask of all ones when a == b (small non-negative ints).
inline Limb intEqualMask(int a, int b) {
    // a ^ b is zero exactly when a equals b, so the mask comes without a comparison branch.
    return zeroMask(static_cast<Limb>(static_cast<unsigned>(a ^ b)));
}

template <int N>
void buildBaseTable(BaseTable& table, const Curve& c) {
    const int windows = digitCount<N>();
    const int count = windows * kWindowEntries;
    std::vector<JPoint<N>> pts(static_cast<size_t>(count));
    JPoint<N> base;
    copy<N>(base.X, c.gxM);
    copy<N>(base.Y, c.gyM);
    copy<N>(base.Z, c.p.one);
    // Row i holds 1..8 times base, where base = 16^i·G. Doubling row[7] (8·base) gives the next
    // window's base.
    for (int i = 0; i < windows; ++i) {
        JPoint<N>* row = &pts[static_cast<size_t>(i * kWindowEntries)];
        row[0] = base;
        for (int j = 1; j < kWindowEntries; ++j) {
            pointAdd<N>(row[j], row[j - 1], base, c);
        }
        pointDouble<N>(base, row[kWindowEntries - 1], c);  // 16 * base
    }
    // One inversion for all Z (Montgomery's trick).
    const Field<N> f(c);
    // This is Montgomery's trick. prefix[i] = Z0·…·Zi, and one inversion of the full product is
    // taken. Walking backwards, inv·prefix[i-1] is 1/Zi, and multiplying inv by Zi removes Zi for
    // the next step. Every Z must be nonzero: one zero makes the product 0, and inv maps 0 to 0.
    std::vector<Limb> prefix(static_cast<size_t>(count * N));
    copy<N>(&prefix[0], pts[0].Z);
    for (int i = 1; i < count; ++i) {
        f.mul(&prefix[static_cast<size_t>(i * N)], &prefix[static_cast<size_t>((i - 1) * N)],
              pts[i].Z);
    }
    Limb inv[N];
    f.inv(inv, &prefix[static_cast<size_t>((count - 1) * N)]);
    table.data.assign(static_cast<size_t>(count * 2 * N), 0);
    for (int i = count - 1; i >= 0; --i) {
        Limb zi[N], zi2[N];
        if (i > 0) {
            f.mul(zi, inv, &prefix[static_cast<size_t>((i - 1) * N)]);
            f.mul(inv, inv, pts[i].Z);
        } else {
            copy<N>(zi, inv);
        }
        Limb* out = &table.data[static_cast<size_t>(i * 2 * N)];
        // The affine point is x = X/Z², y = Y/Z³.
        f.sqr(zi2, zi);
        f.mul(out, pts[i].X, zi2);
        f.mul(zi2, zi2, zi);
        f.mul(out + N, pts[i].Y, zi2);
    }
}

template <int N>
void selectAffine(APoint<N>& r, const Limb* row, int digit, const Curve& c) {
    // An arithmetic shift gives the sign, and the magnitude follows without a branch. For digit
    // -3: sign -1, (-3 ^ -1) = 2, 2 - (-1) = 3.
    const int sign = digit >> 31;  // -1 or 0
    const int magnitude = (digit ^ sign) - sign;
    for (int i = 0; i < N; ++i) {
        r.x[i] = 0;
        r.y[i] = 0;
    }
    // All entries are scanned, so the memory accessed does not depend on the digit. Digit 0 leaves
    // (0, 0).
    for (int j = 0; j < kWindowEntries; ++j) {
        const Limb mask = intEqualMask(magnitude, j + 1);
        cmov<N>(r.x, row + j * 2 * N, mask);
        cmov<N>(r.y, row + j * 2 * N + N, mask);
    }
    Limb negY[N];
    Field<N>(c).neg(negY, r.y);
    // When the digit is negative, the masked move swaps in -y.
    cmov<N>(r.y, negY, 0 - static_cast<Limb>(sign & 1));
}

template <int N>
void selectJacobian(JPoint<N>& r, const JPoint<N>* table, int digit, const Curve& c) {
    const int sign = digit >> 31;
    const int magnitude = (digit ^ sign) - sign;
    for (int i = 0; i < N; ++i) {
        r.X[i] = 0;
        r.Y[i] = 0;
        // An all-zero Z makes the result absorbing in pointAdd, so digit 0 adds nothing.
        r.Z[i] = 0;  // digit 0 selects the point at infinity
    }
    for (int j = 0; j < kWindowEntries; ++j) {
        cmovPoint<N>(r, table[j], intEqualMask(magnitude, j + 1));
    }
    Limb negY[N];
    Field<N>(c).neg(negY, r.Y);
    cmov<N>(r.Y, negY, 0 - static_cast<Limb>(sign & 1));
}

}  // namespace

const BaseTable& baseTable(const Curve& c) {
    static std::once_flag flags[kMaxSlots];
    static BaseTable tables[kMaxSlots];
    // call_once builds each slot's table at most once, even when first uses race. The tables are
    // static and live for the whole program.
    std::call_once(flags[c.slot], [&c] {
        if (c.limbs == 4) {
            buildBaseTable<4>(tables[c.slot], c);
        } else {
            buildBaseTable<8>(tables[c.slot], c);
        }
    });
    return tables[c.slot];
}

template <int N>
void mulBase(JPoint<N>& r, const Curve& c, const Limb* k) {
    constexpr int kDigits = digitCount<N>();
    int d[kDigits];
    recode<N>(d, k);
    const Limb* data = baseTable(c).data.data();
    JPoint<N> acc;
    setInfinity<N>(acc, c);
    APoint<N> sel;
    JPoint<N> sum;
    // There are no doublings here; each digit picks from its own window. The addition always runs,
    // and for digit 0 the mask discards its sum, because (0, 0) is not a point.
    for (int i = 0; i < kDigits; ++i) {
        selectAffine<N>(sel, data + i * kWindowEntries * 2 * N, d[i], c);
        pointAddAffine<N>(sum, acc, sel, c);
        cmovPoint<N>(acc, sum, ~intEqualMask(d[i], 0));
    }
    r = acc;
    wipe(d, sizeof d);
    wipe(&sel, sizeof sel);
    wipe(&sum, sizeof sum);
    wipe(&acc, sizeof acc);
}

template <int N>
void mulPoint(JPoint<N>& r, const Curve& c, const APoint<N>& p, const Limb* k) {
    constexpr int kDigits = digitCount<N>();
    int d[kDigits];
    recode<N>(d, k);
    JPoint<N> table[kWindowEntries];
    fromAffine<N>(table[0], p, c);
    pointDouble<N>(table[1], table[0], c);
    for (int j = 2; j < kWindowEntries; ++j) {
        pointAdd<N>(table[j], table[j - 1], table[0], c);
    }
    JPoint<N> acc;
    setInfinity<N>(acc, c);
    JPoint<N> sel;
    // This is Horner's scheme from the top digit down. Four doublings shift the accumulator one
    // window. They are skipped for the top digit because the accumulator is still infinity.
    for (int i = kDigits - 1; i >= 0; --i) {
        if (i != kDigits - 1) {
            for (int b = 0; b < kWindowBits; ++b) {
                pointDouble<N>(acc, acc, c);
            }
        }
        selectJacobian<N>(sel, table, d[i], c);
        pointAdd<N>(acc, acc, sel, c);
    }
    r = acc;
    wipe(d, sizeof d);
    wipe(table, sizeof table);
    wipe(&sel, sizeof sel);
    wipe(&acc, sizeof acc);
}

// The templates are defined only in this file, so these instantiations are the ones the header's
// callers link against.
template void mulBase<4>(JPoint<4>&, const Curve&, const Limb*);
template void mulBase<8>(JPoint<8>&, const Curve&, const Limb*);
template void mulPoint<4>(JPoint<4>&, const Curve&, const APoint<4>&, const Limb*);
template void mulPoint<8>(JPoint<8>&, const Curve&, const APoint<8>&, const Limb*);

}  // namespace tv_crypt::ec
