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
        z = static_cast<Wide>(t[2 * i + 1]) + static_cast<Limb>(sq >> 64) + static_cast<Limb>(z >> 64);
        t[2 * i + 1] = static_cast<Limb>(z);
        carry = static_cast<Limb>(z >> 64);
    }
}

// x86-64 with BMI2 and ADX: the product by rows of MULX with two carry chains (ADCX, ADOX),
// chosen at run time. Not in sanitizer builds, which keep too few registers free.
#if defined(__x86_64__) && defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define TV_EC_MULX_ASM 1
inline const bool kCpuHasMulx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}();

__attribute__((always_inline)) inline void mulWideAdx4(Limb* t, const Limb* a, const Limb* b) {
    Limb r0, r1, r2, r3, r4, lo, hi;
    __asm__ volatile(
        "xor %[r0], %[r0]\n\t"
        "xor %[r1], %[r1]\n\t"
        "xor %[r2], %[r2]\n\t"
        "xor %[r3], %[r3]\n\t"
        "xor %[r4], %[r4]\n\t"
        "xor %[r4], %[r4]\n\t"
        "mov 0(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "mov %[r0], %[t0]\n\t"
        "xor %[r0], %[r0]\n\t"
        "mov 8(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "mov %[r1], %[t1]\n\t"
        "xor %[r1], %[r1]\n\t"
        "mov 16(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "mov %[r2], %[t2]\n\t"
        "xor %[r2], %[r2]\n\t"
        "mov 24(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "mov %[r3], %[t3]\n\t"
        "mov %[r4], %[t4]\n\t"
        "mov %[r0], %[t5]\n\t"
        "mov %[r1], %[t6]\n\t"
        "mov %[r2], %[t7]\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [lo] "=&r"(lo), [hi] "=&r"(hi), [t0] "=m"(t[0]), [t1] "=m"(t[1]), [t2] "=m"(t[2]), [t3] "=m"(t[3]), [t4] "=m"(t[4]), [t5] "=m"(t[5]), [t6] "=m"(t[6]), [t7] "=m"(t[7])
        : [a] "r"(a), [b] "r"(b)
        : "rdx", "cc", "memory");
}

__attribute__((always_inline)) inline void mulWideAdx8(Limb* t, const Limb* a, const Limb* b) {
    Limb r0, r1, r2, r3, r4, r5, r6, r7, r8, lo, hi;
    __asm__ volatile(
        "xor %[r0], %[r0]\n\t"
        "xor %[r1], %[r1]\n\t"
        "xor %[r2], %[r2]\n\t"
        "xor %[r3], %[r3]\n\t"
        "xor %[r4], %[r4]\n\t"
        "xor %[r5], %[r5]\n\t"
        "xor %[r6], %[r6]\n\t"
        "xor %[r7], %[r7]\n\t"
        "xor %[r8], %[r8]\n\t"
        "xor %[r8], %[r8]\n\t"
        "mov 0(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 32(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r5]\n\t"
        "mulx 40(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r5]\n\t"
        "adox %[hi], %[r6]\n\t"
        "mulx 48(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r6]\n\t"
        "adox %[hi], %[r7]\n\t"
        "mulx 56(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r7]\n\t"
        "adox %[hi], %[r8]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r8]\n\t"
        "mov %[r0], %[t0]\n\t"
        "xor %[r0], %[r0]\n\t"
        "mov 8(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r5]\n\t"
        "mulx 32(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r5]\n\t"
        "adox %[hi], %[r6]\n\t"
        "mulx 40(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r6]\n\t"
        "adox %[hi], %[r7]\n\t"
        "mulx 48(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r7]\n\t"
        "adox %[hi], %[r8]\n\t"
        "mulx 56(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r8]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "mov %[r1], %[t1]\n\t"
        "xor %[r1], %[r1]\n\t"
        "mov 16(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r5]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r5]\n\t"
        "adox %[hi], %[r6]\n\t"
        "mulx 32(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r6]\n\t"
        "adox %[hi], %[r7]\n\t"
        "mulx 40(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r7]\n\t"
        "adox %[hi], %[r8]\n\t"
        "mulx 48(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r8]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mulx 56(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "mov %[r2], %[t2]\n\t"
        "xor %[r2], %[r2]\n\t"
        "mov 24(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r5]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r5]\n\t"
        "adox %[hi], %[r6]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r6]\n\t"
        "adox %[hi], %[r7]\n\t"
        "mulx 32(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r7]\n\t"
        "adox %[hi], %[r8]\n\t"
        "mulx 40(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r8]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mulx 48(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mulx 56(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "mov %[r3], %[t3]\n\t"
        "xor %[r3], %[r3]\n\t"
        "mov 32(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r5]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r5]\n\t"
        "adox %[hi], %[r6]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r6]\n\t"
        "adox %[hi], %[r7]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r7]\n\t"
        "adox %[hi], %[r8]\n\t"
        "mulx 32(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r8]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mulx 40(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mulx 48(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mulx 56(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "mov %[r4], %[t4]\n\t"
        "xor %[r4], %[r4]\n\t"
        "mov 40(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r5]\n\t"
        "adox %[hi], %[r6]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r6]\n\t"
        "adox %[hi], %[r7]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r7]\n\t"
        "adox %[hi], %[r8]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r8]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mulx 32(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mulx 40(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mulx 48(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 56(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "mov %[r5], %[t5]\n\t"
        "xor %[r5], %[r5]\n\t"
        "mov 48(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r6]\n\t"
        "adox %[hi], %[r7]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r7]\n\t"
        "adox %[hi], %[r8]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r8]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mulx 32(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mulx 40(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 48(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 56(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r5]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r5]\n\t"
        "mov %[r6], %[t6]\n\t"
        "xor %[r6], %[r6]\n\t"
        "mov 56(%[b]), %%rdx\n\t"
        "mulx 0(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r7]\n\t"
        "adox %[hi], %[r8]\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r8]\n\t"
        "adox %[hi], %[r0]\n\t"
        "mulx 16(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r0]\n\t"
        "adox %[hi], %[r1]\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r1]\n\t"
        "adox %[hi], %[r2]\n\t"
        "mulx 32(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r2]\n\t"
        "adox %[hi], %[r3]\n\t"
        "mulx 40(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r3]\n\t"
        "adox %[hi], %[r4]\n\t"
        "mulx 48(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r4]\n\t"
        "adox %[hi], %[r5]\n\t"
        "mulx 56(%[a]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[r5]\n\t"
        "adox %[hi], %[r6]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[r6]\n\t"
        "mov %[r7], %[t7]\n\t"
        "mov %[r8], %[t8]\n\t"
        "mov %[r0], %[t9]\n\t"
        "mov %[r1], %[t10]\n\t"
        "mov %[r2], %[t11]\n\t"
        "mov %[r3], %[t12]\n\t"
        "mov %[r4], %[t13]\n\t"
        "mov %[r5], %[t14]\n\t"
        "mov %[r6], %[t15]\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5), [r6] "=&r"(r6), [r7] "=&r"(r7), [r8] "=&r"(r8), [lo] "=&r"(lo), [hi] "=&r"(hi), [t0] "=m"(t[0]), [t1] "=m"(t[1]), [t2] "=m"(t[2]), [t3] "=m"(t[3]), [t4] "=m"(t[4]), [t5] "=m"(t[5]), [t6] "=m"(t[6]), [t7] "=m"(t[7]), [t8] "=m"(t[8]), [t9] "=m"(t[9]), [t10] "=m"(t[10]), [t11] "=m"(t[11]), [t12] "=m"(t[12]), [t13] "=m"(t[13]), [t14] "=m"(t[14]), [t15] "=m"(t[15])
        : [a] "r"(a), [b] "r"(b)
        : "rdx", "cc", "memory");
}

__attribute__((always_inline)) inline void pmReduceAdx4(Limb* r, const Limb* t, Limb c) {
    Limb u0, u1, u2, u3, top, lo, hi;
    __asm__ volatile(
        "mov 0(%[t]), %[u0]\n\t"
        "mov 8(%[t]), %[u1]\n\t"
        "mov 16(%[t]), %[u2]\n\t"
        "mov 24(%[t]), %[u3]\n\t"
        "xor %[top], %[top]\n\t"
        "mulx 32(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u0]\n\t"
        "adox %[hi], %[u1]\n\t"
        "mulx 40(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u1]\n\t"
        "adox %[hi], %[u2]\n\t"
        "mulx 48(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u2]\n\t"
        "adox %[hi], %[u3]\n\t"
        "mulx 56(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u3]\n\t"
        "adox %[hi], %[top]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[top]\n\t"
        "mulx %[top], %[lo], %[hi]\n\t"
        "add %[lo], %[u0]\n\t"
        "adc $0, %[u1]\n\t"
        "adc $0, %[u2]\n\t"
        "adc $0, %[u3]\n\t"
        "sbb %[lo], %[lo]\n\t"
        "and %%rdx, %[lo]\n\t"
        "add %[lo], %[u0]\n\t"
        "add %%rdx, %[u0]\n\t"
        "adc $0, %[u1]\n\t"
        "adc $0, %[u2]\n\t"
        "adc $0, %[u3]\n\t"
        "sbb %[lo], %[lo]\n\t"
        "not %[lo]\n\t"
        "and %%rdx, %[lo]\n\t"
        "sub %[lo], %[u0]\n\t"
        "sbb $0, %[u1]\n\t"
        "sbb $0, %[u2]\n\t"
        "sbb $0, %[u3]\n\t"
        "mov %[u0], 0(%[r])\n\t"
        "mov %[u1], 8(%[r])\n\t"
        "mov %[u2], 16(%[r])\n\t"
        "mov %[u3], 24(%[r])\n\t"
        : [u0] "=&r"(u0), [u1] "=&r"(u1), [u2] "=&r"(u2), [u3] "=&r"(u3), [top] "=&r"(top), [lo] "=&r"(lo), [hi] "=&r"(hi), "+d"(c)
        : [t] "r"(t), [r] "r"(r)
        : "cc", "memory");
}

__attribute__((always_inline)) inline void pmReduceAdx8(Limb* r, const Limb* t, Limb c) {
    Limb u0, u1, u2, u3, u4, u5, u6, u7, top, lo, hi;
    __asm__ volatile(
        "mov 0(%[t]), %[u0]\n\t"
        "mov 8(%[t]), %[u1]\n\t"
        "mov 16(%[t]), %[u2]\n\t"
        "mov 24(%[t]), %[u3]\n\t"
        "mov 32(%[t]), %[u4]\n\t"
        "mov 40(%[t]), %[u5]\n\t"
        "mov 48(%[t]), %[u6]\n\t"
        "mov 56(%[t]), %[u7]\n\t"
        "xor %[top], %[top]\n\t"
        "mulx 64(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u0]\n\t"
        "adox %[hi], %[u1]\n\t"
        "mulx 72(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u1]\n\t"
        "adox %[hi], %[u2]\n\t"
        "mulx 80(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u2]\n\t"
        "adox %[hi], %[u3]\n\t"
        "mulx 88(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u3]\n\t"
        "adox %[hi], %[u4]\n\t"
        "mulx 96(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u4]\n\t"
        "adox %[hi], %[u5]\n\t"
        "mulx 104(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u5]\n\t"
        "adox %[hi], %[u6]\n\t"
        "mulx 112(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u6]\n\t"
        "adox %[hi], %[u7]\n\t"
        "mulx 120(%[t]), %[lo], %[hi]\n\t"
        "adcx %[lo], %[u7]\n\t"
        "adox %[hi], %[top]\n\t"
        "mov $0, %[lo]\n\t"
        "adcx %[lo], %[top]\n\t"
        "mulx %[top], %[lo], %[hi]\n\t"
        "add %[lo], %[u0]\n\t"
        "adc $0, %[u1]\n\t"
        "adc $0, %[u2]\n\t"
        "adc $0, %[u3]\n\t"
        "adc $0, %[u4]\n\t"
        "adc $0, %[u5]\n\t"
        "adc $0, %[u6]\n\t"
        "adc $0, %[u7]\n\t"
        "sbb %[lo], %[lo]\n\t"
        "and %%rdx, %[lo]\n\t"
        "add %[lo], %[u0]\n\t"
        "add %%rdx, %[u0]\n\t"
        "adc $0, %[u1]\n\t"
        "adc $0, %[u2]\n\t"
        "adc $0, %[u3]\n\t"
        "adc $0, %[u4]\n\t"
        "adc $0, %[u5]\n\t"
        "adc $0, %[u6]\n\t"
        "adc $0, %[u7]\n\t"
        "sbb %[lo], %[lo]\n\t"
        "not %[lo]\n\t"
        "and %%rdx, %[lo]\n\t"
        "sub %[lo], %[u0]\n\t"
        "sbb $0, %[u1]\n\t"
        "sbb $0, %[u2]\n\t"
        "sbb $0, %[u3]\n\t"
        "sbb $0, %[u4]\n\t"
        "sbb $0, %[u5]\n\t"
        "sbb $0, %[u6]\n\t"
        "sbb $0, %[u7]\n\t"
        "mov %[u0], 0(%[r])\n\t"
        "mov %[u1], 8(%[r])\n\t"
        "mov %[u2], 16(%[r])\n\t"
        "mov %[u3], 24(%[r])\n\t"
        "mov %[u4], 32(%[r])\n\t"
        "mov %[u5], 40(%[r])\n\t"
        "mov %[u6], 48(%[r])\n\t"
        "mov %[u7], 56(%[r])\n\t"
        : [u0] "=&r"(u0), [u1] "=&r"(u1), [u2] "=&r"(u2), [u3] "=&r"(u3), [u4] "=&r"(u4), [u5] "=&r"(u5), [u6] "=&r"(u6), [u7] "=&r"(u7), [top] "=&r"(top), [lo] "=&r"(lo), [hi] "=&r"(hi), "+d"(c)
        : [t] "r"(t), [r] "r"(r)
        : "cc", "memory");
}

#endif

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
