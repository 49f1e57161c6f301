// Point arithmetic of the GOST curve family in Jacobian coordinates over Montgomery-domain field
// elements: doubling (a = -3 and general a), full and mixed addition with the special cases
// resolved by masks, affine conversion and curve-equation checks.
#pragma once

#include "ec_arith.h"
#include "ec_curves.h"

namespace tv_crypt::ec {

template <int N>
struct JPoint {
    Limb X[N];
    Limb Y[N];
    Limb Z[N];  // 0: the point at infinity
};

template <int N>
struct APoint {
    Limb x[N];
    Limb y[N];
};

// Arithmetic mod p in the curve's field domain: plain residues with folding reduction for
// p = 2^(64N) - c, Montgomery form otherwise.
template <int N>
struct Field {
    const Curve& c;
    explicit Field(const Curve& curve) : c(curve) {}
    void mul(Limb* r, const Limb* a, const Limb* b) const {
        if (c.pSpecial) {
            pmMul<N>(r, a, b, c.pc);
        } else {
            montMul<N>(r, a, b, c.p.m, c.p.minv);
        }
    }
    void sqr(Limb* r, const Limb* a) const {
        if (c.pSpecial) {
            pmSqr<N>(r, a, c.pc);
        } else {
            montMul<N>(r, a, a, c.p.m, c.p.minv);
        }
    }
    void add(Limb* r, const Limb* a, const Limb* b) const { modAdd<N>(r, a, b, c.p.m); }
    void sub(Limb* r, const Limb* a, const Limb* b) const { modSub<N>(r, a, b, c.p.m); }
    void neg(Limb* r, const Limb* a) const {
        const Limb zero[N] = {};
        modSub<N>(r, zero, a, c.p.m);
    }
    // Any a < 2^(64N) into the domain (reduced), and a domain value back to a plain residue.
    void toDomain(Limb* r, const Limb* a) const {
        if (c.pSpecial) {
            Limb t[N];
            const Limb borrow = subN<N>(t, a, c.p.m);
            copy<N>(r, a);
            cmov<N>(r, t, borrow - 1);
        } else {
            toMont<N>(r, a, c.p);
        }
    }
    void fromDomain(Limb* r, const Limb* a) const {
        if (c.pSpecial) {
            copy<N>(r, a);
        } else {
            fromMont<N>(r, a, c.p);
        }
    }
    // a^(p-2): the inverse (0 stays 0); fixed 4-bit window over the public exponent.
    void inv(Limb* r, const Limb* a) const {
        Limb e[N];
        const Limb two[N] = {2};
        subN<N>(e, c.p.m, two);
        Limb table[16][N];
        copy<N>(table[0], c.p.one);
        copy<N>(table[1], a);
        for (int i = 2; i < 16; ++i) {
            mul(table[i], table[i - 1], a);
        }
        Limb acc[N];
        copy<N>(acc, c.p.one);
        for (int nib = 16 * N - 1; nib >= 0; --nib) {
            for (int k = 0; k < 4; ++k) {
                sqr(acc, acc);
            }
            const unsigned digit = static_cast<unsigned>(e[nib / 16] >> (4 * (nib % 16))) & 15U;
            mul(acc, acc, table[digit]);
        }
        copy<N>(r, acc);
    }
};

template <int N>
inline void setInfinity(JPoint<N>& r, const Curve& c) {
    copy<N>(r.X, c.p.one);
    copy<N>(r.Y, c.p.one);
    for (int i = 0; i < N; ++i) {
        r.Z[i] = 0;
    }
}

template <int N>
inline void fromAffine(JPoint<N>& r, const APoint<N>& a, const Curve& c) {
    copy<N>(r.X, a.x);
    copy<N>(r.Y, a.y);
    copy<N>(r.Z, c.p.one);
}

template <int N>
inline void cmovPoint(JPoint<N>& r, const JPoint<N>& a, Limb mask) {
    cmov<N>(r.X, a.X, mask);
    cmov<N>(r.Y, a.Y, mask);
    cmov<N>(r.Z, a.Z, mask);
}

// r = 2p; infinity and points of order 2 give Z = 0. r may alias p.
template <int N>
inline void pointDouble(JPoint<N>& r, const JPoint<N>& p, const Curve& c) {
    const Field<N> f(c);
    if (c.aMinus3) {
        Limb delta[N], gamma[N], beta[N], alpha[N], t1[N], t2[N];
        f.sqr(delta, p.Z);
        f.sqr(gamma, p.Y);
        f.mul(beta, p.X, gamma);
        f.sub(t1, p.X, delta);
        f.add(t2, p.X, delta);
        f.mul(alpha, t1, t2);
        f.add(t1, alpha, alpha);
        f.add(alpha, alpha, t1);  // 3(X - delta)(X + delta)
        f.add(t1, p.Y, p.Z);
        f.sqr(t1, t1);
        f.sub(t1, t1, gamma);
        f.sub(r.Z, t1, delta);
        f.add(beta, beta, beta);
        f.add(beta, beta, beta);  // 4 beta
        f.sqr(t1, alpha);
        f.add(t2, beta, beta);
        f.sub(r.X, t1, t2);
        f.sub(t1, beta, r.X);
        f.mul(t1, alpha, t1);
        f.sqr(gamma, gamma);
        f.add(gamma, gamma, gamma);
        f.add(gamma, gamma, gamma);
        f.add(gamma, gamma, gamma);  // 8 gamma^2
        f.sub(r.Y, t1, gamma);
        return;
    }
    Limb xx[N], yy[N], yyyy[N], zz[N], s[N], m[N], t[N];
    f.sqr(xx, p.X);
    f.sqr(yy, p.Y);
    f.sqr(yyyy, yy);
    f.sqr(zz, p.Z);
    f.add(s, p.X, yy);
    f.sqr(s, s);
    f.sub(s, s, xx);
    f.sub(s, s, yyyy);
    f.add(s, s, s);
    f.sqr(t, zz);
    f.mul(t, t, c.aM);
    f.add(m, xx, xx);
    f.add(m, m, xx);
    f.add(m, m, t);
    f.add(t, p.Y, p.Z);
    f.sqr(t, t);
    f.sub(t, t, yy);
    f.sub(r.Z, t, zz);
    f.sqr(t, m);
    f.sub(t, t, s);
    f.sub(r.X, t, s);
    f.sub(t, s, r.X);
    f.mul(t, m, t);
    f.add(yyyy, yyyy, yyyy);
    f.add(yyyy, yyyy, yyyy);
    f.add(yyyy, yyyy, yyyy);
    f.sub(r.Y, t, yyyy);
}

// r = p + q in Jacobian coordinates. Infinity on either side is handled by masks; equal inputs
// fall back to doubling, a case that secret-scalar loops meet only for degenerate scalars.
template <int N>
inline void pointAdd(JPoint<N>& r, const JPoint<N>& p, const JPoint<N>& q, const Curve& c) {
    const Field<N> f(c);
    Limb z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], i[N], j[N], rr[N], v[N], t[N];
    JPoint<N> out;
    f.sqr(z1z1, p.Z);
    f.sqr(z2z2, q.Z);
    f.mul(u1, p.X, z2z2);
    f.mul(u2, q.X, z1z1);
    f.mul(s1, p.Y, q.Z);
    f.mul(s1, s1, z2z2);
    f.mul(s2, q.Y, p.Z);
    f.mul(s2, s2, z1z1);
    f.sub(h, u2, u1);
    f.sub(rr, s2, s1);
    const Limb pInf = isZeroMask<N>(p.Z);
    const Limb qInf = isZeroMask<N>(q.Z);
    if ((isZeroMask<N>(h) & isZeroMask<N>(rr) & ~pInf & ~qInf) != 0) {
        pointDouble<N>(r, p, c);
        return;
    }
    f.add(rr, rr, rr);
    f.add(i, h, h);
    f.sqr(i, i);
    f.mul(j, h, i);
    f.mul(v, u1, i);
    f.sqr(t, rr);
    f.sub(t, t, j);
    f.sub(t, t, v);
    f.sub(out.X, t, v);
    f.sub(t, v, out.X);
    f.mul(t, rr, t);
    f.mul(s1, s1, j);
    f.add(s1, s1, s1);
    f.sub(out.Y, t, s1);
    f.add(t, p.Z, q.Z);
    f.sqr(t, t);
    f.sub(t, t, z1z1);
    f.sub(t, t, z2z2);
    f.mul(out.Z, t, h);
    cmovPoint<N>(out, q, pInf);
    cmovPoint<N>(out, p, qInf);
    r = out;
}

// r = p + (x, y) for an affine point; p at infinity gives the affine point.
template <int N>
inline void pointAddAffine(JPoint<N>& r, const JPoint<N>& p, const APoint<N>& q, const Curve& c) {
    const Field<N> f(c);
    Limb z1z1[N], u2[N], s2[N], h[N], hh[N], i[N], j[N], rr[N], v[N], t[N];
    JPoint<N> out;
    f.sqr(z1z1, p.Z);
    f.mul(u2, q.x, z1z1);
    f.mul(s2, q.y, p.Z);
    f.mul(s2, s2, z1z1);
    f.sub(h, u2, p.X);
    f.sub(rr, s2, p.Y);
    const Limb pInf = isZeroMask<N>(p.Z);
    if ((isZeroMask<N>(h) & isZeroMask<N>(rr) & ~pInf) != 0) {
        JPoint<N> qj;
        fromAffine<N>(qj, q, c);
        pointDouble<N>(r, qj, c);
        return;
    }
    f.sqr(hh, h);
    f.add(i, hh, hh);
    f.add(i, i, i);
    f.mul(j, h, i);
    f.add(rr, rr, rr);
    f.mul(v, p.X, i);
    f.sqr(t, rr);
    f.sub(t, t, j);
    f.sub(t, t, v);
    f.sub(out.X, t, v);
    f.sub(t, v, out.X);
    f.mul(t, rr, t);
    f.mul(j, p.Y, j);
    f.add(j, j, j);
    f.sub(out.Y, t, j);
    f.add(t, p.Z, h);
    f.sqr(t, t);
    f.sub(t, t, z1z1);
    f.sub(out.Z, t, hh);
    JPoint<N> qj;
    fromAffine<N>(qj, q, c);
    cmovPoint<N>(out, qj, pInf);
    r = out;
}

// Affine coordinates (Montgomery domain); false for the point at infinity.
template <int N>
inline bool toAffine(APoint<N>& r, const JPoint<N>& p, const Curve& c) {
    if (isZeroMask<N>(p.Z) != 0) {
        return false;
    }
    const Field<N> f(c);
    Limb zi[N], zi2[N];
    f.inv(zi, p.Z);
    f.sqr(zi2, zi);
    f.mul(r.x, p.X, zi2);
    f.mul(zi2, zi2, zi);
    f.mul(r.y, p.Y, zi2);
    return true;
}

// y^2 = x^3 + a x + b for Montgomery-domain affine coordinates.
template <int N>
inline bool onCurve(const APoint<N>& pt, const Curve& c) {
    const Field<N> f(c);
    Limb lhs[N], rhs[N], t[N];
    f.sqr(lhs, pt.y);
    f.sqr(rhs, pt.x);
    f.add(rhs, rhs, c.aM);
    f.mul(rhs, rhs, pt.x);
    f.add(rhs, rhs, c.bM);
    copy<N>(t, rhs);
    return equalMask<N>(lhs, t) != 0;
}

}  // namespace tv_crypt::ec
