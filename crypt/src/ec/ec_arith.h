// Multi-precision arithmetic of the GOST curve family: N 64-bit limbs (least significant first),
// Montgomery multiplication modulo an odd number, and branch-free selection helpers. Used by the
// point arithmetic and by the scalar computations mod q.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "ec_mulx.h"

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
#if defined(__x86_64__)
    unsigned char carry = 0;
    for (int i = 0; i < N; ++i) {
        unsigned long long out;
        carry = _addcarry_u64(carry, a[i], b[i], &out);
        r[i] = out;
    }
    return carry;
#else
    Limb carry = 0;
    for (int i = 0; i < N; ++i) {
        const Wide s = static_cast<Wide>(a[i]) + b[i] + carry;
        r[i] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    return carry;
#endif
}

template <int N>
inline Limb subN(Limb* r, const Limb* a, const Limb* b) {
#if defined(__x86_64__)
    unsigned char borrow = 0;
    for (int i = 0; i < N; ++i) {
        unsigned long long out;
        borrow = _subborrow_u64(borrow, a[i], b[i], &out);
        r[i] = out;
    }
    return borrow;
#else
    Limb borrow = 0;
    for (int i = 0; i < N; ++i) {
        const Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
        r[i] = static_cast<Limb>(d);
        borrow = static_cast<Limb>(d >> 64) & 1;
    }
    return borrow;
#endif
}

// a < b as a mask (constant time).
template <int N>
inline Limb lessMask(const Limb* a, const Limb* b) {
    Limb t[N];
    return 0 - subN<N>(t, a, b);
}

// r = mask ? b : a into r, from locals (no reload of a freshly stored r).
template <int N>
inline void select(Limb* r, const Limb* a, const Limb* b, Limb mask) {
    for (int i = 0; i < N; ++i) {
        r[i] = a[i] ^ ((a[i] ^ b[i]) & mask);
    }
}

// r = a + b mod m, for a, b < m.
template <int N>
inline void modAdd(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
    Limb s[N], t[N];
    const Limb carry = addN<N>(s, a, b);
    const Limb borrow = subN<N>(t, s, m);
    select<N>(r, s, t, (0 - carry) | (borrow - 1));
}

// r = a - b mod m, for a, b < m.
template <int N>
inline void modSub(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
    Limb s[N], t[N];
    const Limb borrow = subN<N>(s, a, b);
    addN<N>(t, s, m);
    select<N>(r, s, t, 0 - borrow);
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
    select<N>(r, s, t, keep);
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

// Full products into 2N limbs.
template <int N>
inline void mulWide(Limb* t, const Limb* a, const Limb* b) {
    for (int i = 0; i < N; ++i) {
        t[i] = 0;
    }
    for (int i = 0; i < N; ++i) {
        Limb carry = 0;
        const Limb bi = b[i];
        for (int j = 0; j < N; ++j) {
            const Wide z = static_cast<Wide>(a[j]) * bi + t[i + j] + carry;
            t[i + j] = static_cast<Limb>(z);
            carry = static_cast<Limb>(z >> 64);
        }
        t[i + N] = carry;
    }
}

template <int N>
inline void sqrWide(Limb* t, const Limb* a) {
    // Cross products a[i]a[j] (i < j) once, doubled, plus the squares on the diagonal.
    for (int i = 0; i < 2 * N; ++i) {
        t[i] = 0;
    }
    for (int i = 0; i < N - 1; ++i) {
        Limb carry = 0;
        const Limb ai = a[i];
        for (int j = i + 1; j < N; ++j) {
            const Wide z = static_cast<Wide>(ai) * a[j] + t[i + j] + carry;
            t[i + j] = static_cast<Limb>(z);
            carry = static_cast<Limb>(z >> 64);
        }
        t[i + N] = carry;
    }
    t[2 * N - 1] = t[2 * N - 2] >> 63;
    for (int i = 2 * N - 2; i > 0; --i) {
        t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    }
    t[0] <<= 1;
    Limb carry = 0;
    for (int i = 0; i < N; ++i) {
        const Wide sq = static_cast<Wide>(a[i]) * a[i];
        Wide z = static_cast<Wide>(t[2 * i]) + static_cast<Limb>(sq) + carry;
        t[2 * i] = static_cast<Limb>(z);
        z = static_cast<Wide>(t[2 * i + 1]) + static_cast<Limb>(sq >> 64) +
            static_cast<Limb>(z >> 64);
        t[2 * i + 1] = static_cast<Limb>(z);
        carry = static_cast<Limb>(z >> 64);
    }
}

template <int N>
inline void mulWideFast(Limb* t, const Limb* a, const Limb* b) {
#if defined(TV_EC_MULX_ASM)
    if (kCpuHasMulx) {
        if constexpr (N == 4) {
            mulWideAdx4(t, a, b);
        } else {
            mulWideAdx8(t, a, b);
        }
        return;
    }
#endif
    mulWide<N>(t, a, b);
}

// r = t mod p for p = 2^(64N) - c with c < 2^32, t < 2^(128N): the upper half folds back times c.
template <int N>
inline void pmReduceC(Limb* r, const Limb* t, Limb c) {
    Limb u[N];
    Limb carry = 0;
    for (int i = 0; i < N; ++i) {
        const Wide z = static_cast<Wide>(t[N + i]) * c + t[i] + carry;
        u[i] = static_cast<Limb>(z);
        carry = static_cast<Limb>(z >> 64);
    }
    // carry * 2^(64N) = carry * c (mod p); a wrap leaves u tiny, and adding c once more is safe.
    Wide z = static_cast<Wide>(u[0]) + carry * c;
    u[0] = static_cast<Limb>(z);
    Limb cf = static_cast<Limb>(z >> 64);
    for (int i = 1; i < N; ++i) {
        z = static_cast<Wide>(u[i]) + cf;
        u[i] = static_cast<Limb>(z);
        cf = static_cast<Limb>(z >> 64);
    }
    u[0] += (0 - cf) & c;
    // u >= p exactly when u + c overflows.
    Limb s[N];
    const Limb cc[N] = {c};
    const Limb over = addN<N>(s, u, cc);
    select<N>(r, u, s, 0 - over);
}

template <int N>
inline void pmReduce(Limb* r, const Limb* t, Limb c) {
#if defined(TV_EC_MULX_ASM)
    if (kCpuHasMulx) {
        if constexpr (N == 4) {
            pmReduceAdx4(r, t, c);
        } else {
            pmReduceAdx8(r, t, c);
        }
        return;
    }
#endif
    pmReduceC<N>(r, t, c);
}

template <int N>
inline void pmMul(Limb* r, const Limb* a, const Limb* b, Limb c) {
    Limb t[2 * N];
    mulWideFast<N>(t, a, b);
    pmReduce<N>(r, t, c);
}

template <int N>
inline void pmSqr(Limb* r, const Limb* a, Limb c) {
    Limb t[2 * N];
#if defined(TV_EC_MULX_ASM)
    if (kCpuHasMulx) {
        mulWideFast<N>(t, a, a);
        pmReduce<N>(r, t, c);
        return;
    }
#endif
    sqrWide<N>(t, a);
    pmReduce<N>(r, t, c);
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
