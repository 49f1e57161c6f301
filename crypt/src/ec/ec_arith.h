// Multi-precision arithmetic of the GOST curve family: N 64-bit limbs (least significant first),
// Montgomery multiplication modulo an odd number, and branch-free selection helpers. Used by the
// point arithmetic and by the scalar computations mod q.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv_crypt::ec {

using Limb = uint64_t;
using Wide = unsigned __int128;
constexpr int kMaxLimbs = 8;

// An odd modulus with its Montgomery constants (R = 2^(64N)).
struct Modulus {
    Limb m[kMaxLimbs];
    Limb minv;            // -m^-1 mod 2^64
    Limb one[kMaxLimbs];  // R mod m
    Limb r2[kMaxLimbs];   // R^2 mod m
};

// All ones when x is zero, else zero.
inline Limb zeroMask(Limb x) {
    return ((x | (0 - x)) >> 63) - 1;
}

template <int N>
inline Limb isZeroMask(const Limb* a) {
    Limb x = 0;
    for (int i = 0; i < N; ++i) {
        x |= a[i];
    }
    return zeroMask(x);
}

template <int N>
inline Limb equalMask(const Limb* a, const Limb* b) {
    Limb x = 0;
    for (int i = 0; i < N; ++i) {
        x |= a[i] ^ b[i];
    }
    return zeroMask(x);
}

template <int N>
inline void copy(Limb* r, const Limb* a) {
    std::memcpy(r, a, sizeof(Limb) * N);
}

// r = mask ? a : r, without a branch.
template <int N>
inline void cmov(Limb* r, const Limb* a, Limb mask) {
    for (int i = 0; i < N; ++i) {
        r[i] = (r[i] & ~mask) | (a[i] & mask);
    }
}

template <int N>
inline Limb addN(Limb* r, const Limb* a, const Limb* b) {
    Limb carry = 0;
    for (int i = 0; i < N; ++i) {
        const Wide s = static_cast<Wide>(a[i]) + b[i] + carry;
        r[i] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    return carry;
}

template <int N>
inline Limb subN(Limb* r, const Limb* a, const Limb* b) {
    Limb borrow = 0;
    for (int i = 0; i < N; ++i) {
        const Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
        r[i] = static_cast<Limb>(d);
        borrow = static_cast<Limb>(d >> 64) & 1;
    }
    return borrow;
}

// a < b as a mask (constant time).
template <int N>
inline Limb lessMask(const Limb* a, const Limb* b) {
    Limb t[N];
    return 0 - subN<N>(t, a, b);
}

// r = a + b mod m, for a, b < m.
template <int N>
inline void modAdd(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
    const Limb carry = addN<N>(r, a, b);
    Limb t[N];
    const Limb borrow = subN<N>(t, r, m);
    cmov<N>(r, t, (0 - carry) | (borrow - 1));
}

// r = a - b mod m, for a, b < m.
template <int N>
inline void modSub(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
    const Limb borrow = subN<N>(r, a, b);
    Limb t[N];
    addN<N>(t, r, m);
    cmov<N>(r, t, 0 - borrow);
}

// r = a * b * R^-1 mod m (CIOS); a * b < m * R, result fully reduced. r may alias a or b.
template <int N>
inline void montMul(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb minv) {
    Limb t[N + 2] = {};
    for (int i = 0; i < N; ++i) {
        Limb carry = 0;
        const Limb bi = b[i];
        for (int j = 0; j < N; ++j) {
            const Wide z = static_cast<Wide>(a[j]) * bi + t[j] + carry;
            t[j] = static_cast<Limb>(z);
            carry = static_cast<Limb>(z >> 64);
        }
        Wide z = static_cast<Wide>(t[N]) + carry;
        t[N] = static_cast<Limb>(z);
        t[N + 1] = static_cast<Limb>(z >> 64);
        const Limb u = t[0] * minv;
        z = static_cast<Wide>(u) * m[0] + t[0];
        carry = static_cast<Limb>(z >> 64);
        for (int j = 1; j < N; ++j) {
            z = static_cast<Wide>(u) * m[j] + t[j] + carry;
            t[j - 1] = static_cast<Limb>(z);
            carry = static_cast<Limb>(z >> 64);
        }
        z = static_cast<Wide>(t[N]) + carry;
        t[N - 1] = static_cast<Limb>(z);
        t[N] = t[N + 1] + static_cast<Limb>(z >> 64);
    }
    Limb s[N];
    const Limb borrow = subN<N>(s, t, m);
    // Keep t when it was below m: borrow and no top word.
    const Limb keep = (0 - borrow) & zeroMask(t[N]);
    cmov<N>(t, s, ~keep);
    copy<N>(r, t);
}

template <int N>
inline void montSqr(Limb* r, const Limb* a, const Limb* m, Limb minv) {
    montMul<N>(r, a, a, m, minv);
}

// Into and out of the Montgomery domain; toMont also reduces any a < R mod m.
template <int N>
inline void toMont(Limb* r, const Limb* a, const Modulus& mod) {
    montMul<N>(r, a, mod.r2, mod.m, mod.minv);
}

template <int N>
inline void fromMont(Limb* r, const Limb* a, const Modulus& mod) {
    Limb one[N] = {1};
    montMul<N>(r, a, one, mod.m, mod.minv);
}

// r = a^(m-2) in the Montgomery domain: the inverse for a prime m (0 stays 0). The exponent is
// public, so the fixed 4-bit window leaks nothing about a.
template <int N>
inline void montInvPrime(Limb* r, const Limb* a, const Modulus& mod) {
    Limb e[N];
    const Limb two[N] = {2};
    subN<N>(e, mod.m, two);
    Limb table[16][N];
    copy<N>(table[0], mod.one);
    copy<N>(table[1], a);
    for (int i = 2; i < 16; ++i) {
        montMul<N>(table[i], table[i - 1], a, mod.m, mod.minv);
    }
    Limb acc[N];
    copy<N>(acc, mod.one);
    for (int nib = 16 * N - 1; nib >= 0; --nib) {
        for (int k = 0; k < 4; ++k) {
            montSqr<N>(acc, acc, mod.m, mod.minv);
        }
        const unsigned digit = static_cast<unsigned>(e[nib / 16] >> (4 * (nib % 16))) & 15U;
        montMul<N>(acc, acc, table[digit], mod.m, mod.minv);
    }
    copy<N>(r, acc);
}

// Little-endian bytes <-> limbs (len bytes = 8N).
template <int N>
inline void limbsFromBytes(Limb* r, const uint8_t* in) {
    for (int i = 0; i < N; ++i) {
        Limb w = 0;
        for (int j = 7; j >= 0; --j) {
            w = (w << 8) | in[8 * i + j];
        }
        r[i] = w;
    }
}

template <int N>
inline void limbsToBytes(uint8_t* out, const Limb* a) {
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < 8; ++j) {
            out[8 * i + j] = static_cast<uint8_t>(a[i] >> (8 * j));
        }
    }
}

// Bit length of a number (public values only).
inline int bitLength(const Limb* a, int n) {
    for (int i = n - 1; i >= 0; --i) {
        if (a[i] != 0) {
            return 64 * i + 64 - __builtin_clzll(a[i]);
        }
    }
    return 0;
}

}  // namespace tv_crypt::ec
