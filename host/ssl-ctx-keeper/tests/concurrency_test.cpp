// The keeper under concurrent use, for ThreadSanitizer: handshakes (offering and keeping the
// site's session) and look-ups on proxy-like threads while the control-service thread replaces
// and removes contexts and the trust store's intermediates are replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ssl-ctx-keeper-impl.h"
#include "test-cert-manager.h"
#include "test-certificates.h"
#include "tls-test-server.h"

using namespace keeper_testing;

TEST(KeeperConcurrency, LookupsAndHandshakesWhileContextsAndIntermediatesChange) {
    const openssl::EvpPkeyPtr rootKey = makeKey(KeyKind::ecdsa);
    const openssl::X509Ptr root =
        makeCertificate({"Root", true, {}, {}}, rootKey.get(), nullptr, nullptr);
    const openssl::EvpPkeyPtr intermediateKey = makeKey(KeyKind::ecdsa);
    const openssl::X509Ptr intermediate = makeCertificate(
        {"Intermediate", true, {}, {}}, intermediateKey.get(), root.get(), rootKey.get());
    const openssl::EvpPkeyPtr serverKey = makeKey(KeyKind::ecdsa);
    const openssl::X509Ptr server =
        makeCertificate({"localhost", false, {"localhost"}, {}}, serverKey.get(),
                        intermediate.get(), intermediateKey.get());
    const openssl::EvpPkeyPtr clientKey = makeKey(KeyKind::ecdsa);
    const openssl::X509Ptr client =
        makeCertificate({"Client", false, {}, {}}, clientKey.get(), nullptr, nullptr);

    TestCertManager manager({root.get()});
    manager.setIntermediates({intermediate.get()});
    SslCtxKeeperTemplate<TestCertManager> keeper(&manager, "ECDHE-ECDSA-AES128-GCM-SHA256");
    TlsTestServer upstream(server.get(), serverKey.get());
    keeper.setCredential("localhost", upstream.port(), clientKey.get(), client.get());

    std::atomic<bool> stop{false};
    std::atomic<int> established{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const SslCtxPtr ctx = keeper.sslCtx("localhost", upstream.port());
                if (!ctx) {
                    ++failed;
                } else if (handshake(ctx.get(), upstream.port(), "localhost", true, false)
                               .established) {
                    ++established;
                } else {
                    ++failed;
                }
                keeper.sslCtx("elsewhere", 1);
            }
        });
    }
    // The control-service side keeps changing things until enough handshakes went through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (established < 10 && std::chrono::steady_clock::now() < deadline) {
        keeper.setCredential("localhost", upstream.port(), clientKey.get(), client.get());
        manager.setIntermediates({intermediate.get()});
        keeper.setCredential("elsewhere", 1, clientKey.get(), client.get());
        keeper.removeCredential("elsewhere", 1);
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    // Every handshake saw a whole intermediate list and verified.
    EXPECT_GE(established.load(), 10);
    EXPECT_EQ(failed.load(), 0);

    // Then the readers share one context's session: after its first, every handshake of each
    // resumes, whichever connection's session the context keeps at the time.
    const SslCtxPtr ctx = keeper.sslCtx("localhost", upstream.port());
    const int resumedBefore = upstream.resumedHandshakes();
    constexpr int kEach = 4;
    readers.clear();
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            for (int n = 0; n < kEach; ++n) {
                EXPECT_TRUE(
                    handshake(ctx.get(), upstream.port(), "localhost", true, false).established);
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_GE(upstream.resumedHandshakes() - resumedBefore, 3 * (kEach - 1));
}
