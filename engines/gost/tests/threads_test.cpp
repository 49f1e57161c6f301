// The engine used from many threads at once, as OpenSSL programs use it: built and run under
// ThreadSanitizer too (scripts/tsan-targets.txt), which the tests that drive the openssl command
// with the engine's module cannot be.
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "gost_test_helpers.h"

using gosttest::Bytes;
using gosttest::hex;

// Eight threads use the engine's cipher and digest at once, CRYPT_PARAMS coming from the
// environment. The first of them makes the engine's tv_crypt context (which takes random from
// OpenSSL) and reads the setting; OpenSSL destroys the engine at exit. No race and no lock taken
// against OpenSSL's order, and every result is GnuTLS's and the standard's.
TEST(EngineThreads, CipherAndDigestFromManyThreads) {
    setenv("CRYPT_PARAMS", "1.2.643.2.2.31.1", 1);  // CryptoPro-A, read when the engine binds
    ASSERT_EQ(ENGINE_load_tvgost(), 1);
    ENGINE* e = ENGINE_by_id("tvgost");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(ENGINE_init(e), 1);
    ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);
    // Fixed inputs, no random asked of OpenSSL before the threads' first cipher. The expected
    // ciphertext is GnuTLS's GOST28147-CPA-CFB.
    const Bytes key(32, 0x11), iv(8, 0x22), data(64, 0x33);
    const Bytes expected =
        hex("b5d39bb3f8fb3906cfddf2779d41a029c774c1ed479b86aacb91017544b8775a"
            "5b41e7c638a9da24e20656d1abe12d4e8ec02f1c1969d6ac92e6f91433e6474f");
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    const Bytes streebogM1 =
        hex("9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
    std::atomic<int> wrong{0};
    std::atomic<int> waiting{8};
    const auto work = [&](int thread) {
        // All start together, so that the first uses of the engine meet.
        --waiting;
        while (waiting.load() > 0) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 50; ++i) {
            // One thread sets CRYPT_PARAMS as a program may (the environment's value wins): a
            // valid setting never fails another thread's cipher.
            if (thread == 0 &&
                ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", "id-tc26-gost-28147-param-Z", 0) != 1) {
                ++wrong;
            }
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            Bytes out(data.size());
            int length = 0;
            if (EVP_EncryptInit_ex(ctx, EVP_get_cipherbynid(NID_id_Gost28147_89), nullptr,
                                   key.data(), iv.data()) != 1 ||
                EVP_EncryptUpdate(ctx, out.data(), &length, data.data(),
                                  static_cast<int>(data.size())) != 1 ||
                out != expected) {
                ++wrong;
            }
            EVP_CIPHER_CTX_free(ctx);
            unsigned char md[32];
            unsigned int mdLength = 0;
            if (EVP_Digest(m1.data(), m1.size(), md, &mdLength,
                           EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr) != 1 ||
                Bytes(md, md + mdLength) != streebogM1) {
                ++wrong;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back(work, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ENGINE_finish(e), 1);
    ENGINE_free(e);
}
