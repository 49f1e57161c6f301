// The field arithmetic's two code paths agree: the portable products and folding reduction, and
// the run-time selected MULX/ADX ones; edge operands near 0 and p included.
#include <gtest/gtest.h>

#include "ec_test_util.h"
#include "src/ec/ec_arith.h"

using namespace tv_crypt::ec;

namespace {

// checkPaths builds p as every limb all-ones except the low one, which is set to -c mod 2^64, so p
// = 2^(64N) - c; with c = 617 and N = 4 the low limb is 2^64 - 617.
template <int N>
void checkPaths(Limb c) {
    Limb p[N];
    for (int i = 0; i < N; ++i) {
        p[i] = ~Limb{0};
    }
    p[0] = ~c + 1;
    std::vector<std::array<Limb, N>> values;
    std::array<Limb, N> v{};
    values.push_back(v);  // 0
    v[0] = 1;
    values.push_back(v);
    for (int i = 0; i < N; ++i) {
        v[i] = p[i];
    }
    v[0] -= 1;  // p - 1
    values.push_back(v);
    v[0] -= 1;  // p - 2
    values.push_back(v);
    for (int k = 0; k < 40; ++k) {
        for (int i = 0; i < N; ++i) {
            v[i] = ectest::testEngine()();
        }
        // Odd k clears the top 16 bits of the top limb, giving operands well below p; even k keeps
        // the full width.
        v[N - 1] &= k % 2 == 0 ? ~Limb{0} : 0x0000ffffffffffffULL;
        // A value not below p gets its top limb halved, which leaves it below p's all-ones top
        // limb, so every operand stays in [0, p).
        if (lessMask<N>(v.data(), p) == 0) {
            v[N - 1] >>= 1;
        }
        values.push_back(v);
    }
    for (const auto& a : values) {
        for (const auto& b : values) {
            Limb wide[2 * N], fast[2 * N], sq[2 * N];
            mulWide<N>(wide, a.data(), b.data());
            mulWideFast<N>(fast, a.data(), b.data());
            ASSERT_EQ(std::vector<Limb>(wide, wide + 2 * N), std::vector<Limb>(fast, fast + 2 * N));
            Limb r1[N], r2[N];
            // Both reductions of the same wide product must give identical limbs, and the result
            // must be fully reduced below p.
            pmReduceC<N>(r1, wide, c);
            pmReduce<N>(r2, wide, c);
            ASSERT_EQ(std::vector<Limb>(r1, r1 + N), std::vector<Limb>(r2, r2 + N));
            ASSERT_NE(lessMask<N>(r1, p), 0U);
            // Squaring is checked only on the diagonal, where a and b are the same element,
            // against the product already compared.
            if (&a == &b) {
                sqrWide<N>(sq, a.data());
                ASSERT_EQ(std::vector<Limb>(wide, wide + 2 * N), std::vector<Limb>(sq, sq + 2 * N));
            }
        }
    }
    // (p - 1)^2 = 1 and (p - 1) * 2 = p - 2 (mod p).
    Limb pm1[N], two[N] = {2}, r[N];
    copy<N>(pm1, p);
    pm1[0] -= 1;
    pmMul<N>(r, pm1, pm1, c);
    EXPECT_EQ(r[0], 1U);
    pmSqr<N>(r, pm1, c);
    EXPECT_EQ(r[0], 1U);
    pmMul<N>(r, pm1, two, c);
    EXPECT_EQ(r[0], p[0] - 2);
}

}  // namespace

TEST(EcArithTest, PortableAndFastPathsAgree) {
    checkPaths<4>(617);
    checkPaths<8>(569);
}
