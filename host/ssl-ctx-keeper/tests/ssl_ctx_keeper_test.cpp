// The TLS context keeper with RSA and ECDSA certificates against an in-process TLS server: site
// keys, the peer-name check (SNI names, IP literals, wrong names), chains completed from the
// intermediates, the chain the client sends, session resumption, replacement and key mismatch.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>
#include <vector>

#include "openssl/exception.h"
#include "ssl-ctx-keeper-impl.h"
#include "test-cert-manager.h"
#include "test-certificates.h"
#include "tls-test-server.h"

using namespace keeper_testing;
using Keeper = SslCtxKeeperTemplate<TestCertManager>;

namespace {

// RSA and ECDSA suites: the keeper's own list is GOST only, which needs tvengine.
constexpr const char* kTestCiphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// A root, an intermediate under it, server certificates of both key kinds under the
// intermediate, and a client certificate under the intermediate.
struct Pki {
    openssl::EvpPkeyPtr rootKey = makeKey(KeyKind::ecdsa);
    openssl::X509Ptr root =
        makeCertificate({"Test Root", true, {}, {}}, rootKey.get(), nullptr, nullptr);
    openssl::EvpPkeyPtr intermediateKey = makeKey(KeyKind::rsa);
    openssl::X509Ptr intermediate = makeCertificate(
        {"Test Intermediate", true, {}, {}}, intermediateKey.get(), root.get(), rootKey.get());
    openssl::EvpPkeyPtr clientKey = makeKey(KeyKind::ecdsa);
    openssl::X509Ptr client = makeCertificate({"Test Client", false, {}, {}}, clientKey.get(),
                                              intermediate.get(), intermediateKey.get());

    struct Server {
        openssl::EvpPkeyPtr key;
        openssl::X509Ptr cert;
    };
    Server server(KeyKind kind, const CertificateSpec& spec) const {
        Server s{makeKey(kind), nullptr};
        s.cert = makeCertificate(spec, s.key.get(), intermediate.get(), intermediateKey.get());
        return s;
    }
};

const CertificateSpec kLocalhost{"localhost", false, {"localhost"}, {"127.0.0.1", "::1"}};

class KeeperTest : public ::testing::Test {
protected:
    KeeperTest() : m_manager({s_pki.root.get()}), m_keeper(&m_manager, kTestCiphers) {
        m_manager.setIntermediates({s_pki.intermediate.get()});
    }

    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u); }

    SslCtxPtr credentialFor(const std::string& host, uint16_t port) {
        m_keeper.setCredential(host, port, s_pki.clientKey.get(), s_pki.client.get());
        return m_keeper.sslCtx(host, port);
    }

    static Pki s_pki;
    TestCertManager m_manager;
    Keeper m_keeper;
};

Pki KeeperTest::s_pki;

TEST_F(KeeperTest, SitesAreKeyedByExactHostAndPort) {
    EXPECT_FALSE(m_keeper.sslCtx("localhost", 443));
    m_keeper.removeCredential("never", 1);

    const SslCtxPtr ctx = credentialFor("site.example", 443);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(m_keeper.sslCtx("site.example", 443).get(), ctx.get());
    EXPECT_FALSE(m_keeper.sslCtx("SITE.example", 443));
    EXPECT_FALSE(m_keeper.sslCtx("site.example", 444));
    EXPECT_FALSE(m_keeper.sslCtx("site.example.", 443));

    m_keeper.removeCredential("site.example", 444);
    EXPECT_TRUE(m_keeper.sslCtx("site.example", 443));
    m_keeper.removeCredential("site.example", 443);
    EXPECT_FALSE(m_keeper.sslCtx("site.example", 443));
}

TEST_F(KeeperTest, ContextsOfferTls12Only) {
    const SslCtxPtr ctx = credentialFor("localhost", 1);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
}

// The server's own certificate must match the SNI name: IP literals against IP addresses only.
// A refusal says which check failed, for the error page and the log.
TEST_F(KeeperTest, ServerNameIsCheckedAtDepthZero) {
    struct Case {
        const char* what;
        CertificateSpec spec;
        const char* serverName;
        long verifyResult;
    };
    const CertificateSpec dnsOnly{"dns only", false, {"localhost", "127.0.0.1", "::1"}, {}};
    const CertificateSpec ipOnly{"ip only", false, {}, {"127.0.0.1"}};
    const long name = X509_V_ERR_HOSTNAME_MISMATCH;
    const long address = X509_V_ERR_IP_ADDRESS_MISMATCH;
    const Case cases[] = {
        {"name", kLocalhost, "localhost", X509_V_OK},
        {"IPv4 literal", kLocalhost, "127.0.0.1", X509_V_OK},
        {"IPv6 literal", kLocalhost, "::1", X509_V_OK},
        {"wrong name", kLocalhost, "wrong.example", name},
        {"no SNI name", kLocalhost, nullptr, name},
        {"IPv4 literal among DNS names only", dnsOnly, "127.0.0.1", address},
        {"IPv6 literal among DNS names only", dnsOnly, "::1", address},
        {"name with IP addresses only", ipOnly, "localhost", name},
        {"other IPv4 address", ipOnly, "127.0.0.2", address},
    };
    for (const KeyKind kind : {KeyKind::rsa, KeyKind::ecdsa}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (kind == KeyKind::rsa ? " (RSA)" : " (ECDSA)"));
            const Pki::Server server = s_pki.server(kind, c.spec);
            TlsTestServer upstream(server.cert.get(), server.key.get());
            const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
            const HandshakeResult result = handshake(ctx.get(), upstream.port(), c.serverName);
            EXPECT_EQ(result.established, c.verifyResult == X509_V_OK);
            EXPECT_EQ(result.verifyResult, c.verifyResult);
        }
    }
}

// The server sends its own certificate alone; the intermediate comes from the "CA" store.
TEST_F(KeeperTest, IntermediateOnlyInTheCaStoreCompletesTheChain) {
    const Pki::Server server = s_pki.server(KeyKind::ecdsa, kLocalhost);
    TlsTestServer upstream(server.cert.get(), server.key.get());

    m_manager.setIntermediates({});
    const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
    const HandshakeResult without = handshake(ctx.get(), upstream.port(), "localhost");
    EXPECT_FALSE(without.established);
    EXPECT_EQ(without.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

    // Read afresh at every handshake: the same context now verifies.
    m_manager.setIntermediates({s_pki.intermediate.get()});
    const HandshakeResult with = handshake(ctx.get(), upstream.port(), "localhost");
    EXPECT_TRUE(with.established);
    EXPECT_EQ(with.verifyResult, X509_V_OK);
}

TEST_F(KeeperTest, UntrustedRootFailsWhateverTheIntermediates) {
    const openssl::EvpPkeyPtr otherRootKey = makeKey(KeyKind::ecdsa);
    const openssl::X509Ptr otherRoot =
        makeCertificate({"Other Root", true, {}, {}}, otherRootKey.get(), nullptr, nullptr);
    const openssl::EvpPkeyPtr key = makeKey(KeyKind::rsa);
    const openssl::X509Ptr cert =
        makeCertificate(kLocalhost, key.get(), otherRoot.get(), otherRootKey.get());
    TlsTestServer upstream(cert.get(), key.get(), {otherRoot.get()});
    const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
    EXPECT_FALSE(handshake(ctx.get(), upstream.port(), "localhost").established);
}

// The client sends its certificate with the issuers the trust store and intermediates give,
// without the root.
TEST_F(KeeperTest, ClientSendsItsIssuerChainWithoutTheRoot) {
    const Pki::Server server = s_pki.server(KeyKind::rsa, kLocalhost);
    TlsTestServer upstream(server.cert.get(), server.key.get(), {}, true);
    const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
    ASSERT_TRUE(handshake(ctx.get(), upstream.port(), "localhost").established);
    EXPECT_EQ(upstream.clientChain(),
              (std::vector<std::string>{"Test Client", "Test Intermediate"}));
}

TEST_F(KeeperTest, ReplacedContextStaysUsableByItsHolder) {
    const Pki::Server server = s_pki.server(KeyKind::ecdsa, kLocalhost);
    TlsTestServer upstream(server.cert.get(), server.key.get());
    const SslCtxPtr first = credentialFor("localhost", upstream.port());
    const SslCtxPtr second = credentialFor("localhost", upstream.port());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(m_keeper.sslCtx("localhost", upstream.port()).get(), second.get());
    EXPECT_TRUE(handshake(first.get(), upstream.port(), "localhost").established);

    m_keeper.removeCredential("localhost", upstream.port());
    EXPECT_TRUE(handshake(second.get(), upstream.port(), "localhost").established);
}

// Connections after the first resume the site's session (no signature with the client's key, no
// chain check), on the name it was made with only; a replaced credential starts afresh.
TEST_F(KeeperTest, LaterConnectionsResumeTheSession) {
    const Pki::Server server = s_pki.server(KeyKind::ecdsa, kLocalhost);
    TlsTestServer upstream(server.cert.get(), server.key.get(), {}, true);
    const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
    const HandshakeResult first = handshake(ctx.get(), upstream.port(), "localhost", true);
    ASSERT_TRUE(first.established);
    EXPECT_FALSE(first.resumed);
    const HandshakeResult second = handshake(ctx.get(), upstream.port(), "localhost", true);
    ASSERT_TRUE(second.established);
    EXPECT_TRUE(second.resumed);
    EXPECT_FALSE(handshake(ctx.get(), upstream.port(), "127.0.0.1", true).resumed);

    const SslCtxPtr replaced = credentialFor("localhost", upstream.port());
    const HandshakeResult afresh = handshake(replaced.get(), upstream.port(), "localhost", true);
    ASSERT_TRUE(afresh.established);
    EXPECT_FALSE(afresh.resumed);
    EXPECT_EQ(upstream.clientChain(),
              (std::vector<std::string>{"Test Client", "Test Intermediate"}));
}

// Every connection after the first resumes, as the site counts it, when the connections end
// without a close_notify of their own (the site closed first), when the site renews its ticket at
// every resumption, and when a connection is offered the session while another that holds it ends.
TEST_F(KeeperTest, EveryLaterConnectionResumes) {
    struct Case {
        const char* what;
        bool renewsTickets;
        bool closeNotify;
    };
    const Case cases[] = {
        {"connections end without close_notify", false, false},
        {"the site renews its ticket", true, true},
        {"both", true, false},
    };
    const Pki::Server server = s_pki.server(KeyKind::ecdsa, kLocalhost);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsTestServer upstream(server.cert.get(), server.key.get(), {}, true, c.renewsTickets);
        const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
        const auto connect = [&](const std::function<void()>& whileOffered = nullptr) {
            const HandshakeResult result = handshake(ctx.get(), upstream.port(), "localhost", true,
                                                     c.closeNotify, whileOffered);
            EXPECT_TRUE(result.established);
            return result;
        };
        constexpr int kSequential = 4;
        for (int i = 0; i < kSequential; ++i) {
            EXPECT_EQ(connect().resumed, i > 0);
        }
        EXPECT_TRUE(connect([&] { EXPECT_TRUE(connect().resumed); }).resumed);
        EXPECT_EQ(upstream.handshakes(), kSequential + 2);
        EXPECT_EQ(upstream.resumedHandshakes(), kSequential + 1);
    }
}

// A fatal alert on a connection of the session ends the session: the next connection makes a
// full handshake.
TEST_F(KeeperTest, FatalAlertForgetsTheSession) {
    const Pki::Server server = s_pki.server(KeyKind::ecdsa, kLocalhost);
    TlsTestServer upstream(server.cert.get(), server.key.get(), {}, true);
    const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
    const auto connect = [&] {
        const HandshakeResult result = handshake(ctx.get(), upstream.port(), "localhost", true);
        EXPECT_TRUE(result.established);
        return result.resumed;
    };
    EXPECT_FALSE(connect());
    EXPECT_TRUE(connect());
    upstream.corruptNextAnswer();
    EXPECT_TRUE(connect());
    EXPECT_FALSE(connect());
    EXPECT_TRUE(connect());
    EXPECT_EQ(upstream.resumedHandshakes(), 3);
}

// A handshake that offered the session and failed after the site made a new one (here the site's
// certificate is no longer trusted) forgets the session it offered: later connections make a
// full handshake.
TEST_F(KeeperTest, FailedHandshakeForgetsTheOfferedSession) {
    const Pki::Server server = s_pki.server(KeyKind::ecdsa, kLocalhost);
    TlsTestServer upstream(server.cert.get(), server.key.get(), {}, true);
    const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
    ASSERT_TRUE(handshake(ctx.get(), upstream.port(), "localhost", true).established);
    ASSERT_TRUE(handshake(ctx.get(), upstream.port(), "localhost", true).resumed);

    const openssl::EvpPkeyPtr otherRootKey = makeKey(KeyKind::ecdsa);
    const openssl::X509Ptr otherRoot =
        makeCertificate({"Other Root", true, {}, {}}, otherRootKey.get(), nullptr, nullptr);
    const openssl::EvpPkeyPtr key = makeKey(KeyKind::ecdsa);
    const openssl::X509Ptr cert =
        makeCertificate(kLocalhost, key.get(), otherRoot.get(), otherRootKey.get());
    {
        TlsTestServer untrusted(cert.get(), key.get(), {otherRoot.get()}, true);
        const HandshakeResult refused = handshake(ctx.get(), untrusted.port(), "localhost", true);
        EXPECT_FALSE(refused.established);
        EXPECT_NE(refused.verifyResult, X509_V_OK);
        EXPECT_FALSE(refused.failedOverOffer);
    }
    const HandshakeResult after = handshake(ctx.get(), upstream.port(), "localhost", true);
    EXPECT_TRUE(after.established);
    EXPECT_FALSE(after.resumed);
}

// A site that fails every handshake offering it a session (one that asks for a client certificate
// without naming its session context) fails it over the session offered, before making one of
// its own: a full handshake may then succeed, and the session is forgotten.
TEST_F(KeeperTest, SiteThatFailsEveryResumptionFailsOverTheOffer) {
    const Pki::Server server = s_pki.server(KeyKind::ecdsa, kLocalhost);
    TlsTestServer upstream(server.cert.get(), server.key.get(), {}, true, false, true);
    const SslCtxPtr ctx = credentialFor("localhost", upstream.port());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const HandshakeResult full = handshake(ctx.get(), upstream.port(), "localhost", true);
        EXPECT_TRUE(full.established);
        EXPECT_FALSE(full.resumed);
        const HandshakeResult refused = handshake(ctx.get(), upstream.port(), "localhost", true);
        EXPECT_FALSE(refused.established);
        EXPECT_TRUE(refused.failedOverOffer);
    }
    EXPECT_EQ(upstream.handshakes(), 2);
    EXPECT_EQ(upstream.resumedHandshakes(), 0);
}

TEST_F(KeeperTest, KeyMismatchKeepsTheEarlierContext) {
    const SslCtxPtr earlier = credentialFor("localhost", 8443);
    const openssl::EvpPkeyPtr otherKey = makeKey(KeyKind::ecdsa);
    EXPECT_THROW(m_keeper.setCredential("localhost", 8443, otherKey.get(), s_pki.client.get()),
                 KeyCertMismatch);
    EXPECT_EQ(m_keeper.sslCtx("localhost", 8443).get(), earlier.get());

    // A key of another kind is refused as a mismatch too, and a new site gets nothing.
    const openssl::EvpPkeyPtr rsaKey = makeKey(KeyKind::rsa);
    EXPECT_THROW(m_keeper.setCredential("fresh", 1, rsaKey.get(), s_pki.client.get()), Exception);
    EXPECT_FALSE(m_keeper.sslCtx("fresh", 1));
}

// Without tvengine OpenSSL has no GOST suite: the program's own list is refused and nothing is
// stored.
TEST(KeeperWithoutGost, GostListWithoutEngineIsRefused) {
    Pki pki;
    TestCertManager manager({pki.root.get()});
    Keeper keeper(&manager, kKeeperCipherList);
    EXPECT_THROW(keeper.setCredential("localhost", 1, pki.clientKey.get(), pki.client.get()),
                 OpensslException);
    EXPECT_FALSE(keeper.sslCtx("localhost", 1));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
