// Concurrent readers of one key: the lazily computed public point is computed once and every
// reader sees the same point (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ec_test_util.h"

using namespace ectest;

TEST(EcConcurrencyTest, ReadersOfAPrivateOnlyKeyAgreeOnItsPublicPoint) {
    Context context;
    for (int curve : {43, 76}) {
        const size_t n = tv_crypt_paramset_size(curve);
        Key signer;
        ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, curve, &signer.key), TV_CRYPT_OK);
        ASSERT_EQ(tv_crypt_ec_key_generate(signer.key), TV_CRYPT_OK);
        const Bytes hash = randomBytes(n);
        Bytes sig(2 * n);
        size_t len = sig.size();
        ASSERT_EQ(tv_crypt_ec_sign(signer.key, hash.data(), n, sig.data(), &len), TV_CRYPT_OK);
        Bytes d(n);
        len = n;
        ASSERT_EQ(tv_crypt_ec_key_get_private(signer.key, d.data(), &len), TV_CRYPT_OK);

        // This key gets only the private scalar and no public bytes, so its public point is not
        // there until some reader derives it.
        Key shared;
        ASSERT_EQ(tv_crypt_ec_key_new(context.ctx, 1, curve, &shared.key), TV_CRYPT_OK);
        ASSERT_EQ(tv_crypt_ec_key_set(shared.key, nullptr, 0, d.data(), n, 1), TV_CRYPT_OK);
        constexpr int kThreads = 4;
        std::vector<Bytes> publics(kThreads, Bytes(2 * n));
        std::vector<int> results(kThreads, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // Even threads read the public point and odd threads verify the signature, which needs
            // the same point, so all four threads race on deriving it first.
            threads.emplace_back([&, i] {
                size_t plen = publics[i].size();
                results[i] =
                    i % 2 == 0
                        ? tv_crypt_ec_key_get_public(shared.key, publics[i].data(), &plen)
                        : tv_crypt_ec_verify(shared.key, hash.data(), n, sig.data(), sig.size());
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // The signer's public point, made from the same scalar at generation, is the reference
        // that every reading thread must match byte for byte.
        Bytes expected(2 * n);
        len = expected.size();
        ASSERT_EQ(tv_crypt_ec_key_get_public(signer.key, expected.data(), &len), TV_CRYPT_OK);
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(results[i], TV_CRYPT_OK);
            // Verifying threads are checked only through their result code, since they copy no
            // point out.
            if (i % 2 == 0) {
                EXPECT_EQ(publics[i], expected);
            }
        }
    }
}
