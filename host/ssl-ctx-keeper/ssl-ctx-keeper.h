// The TLS context keeper: one GOST TLS 1.2 client context per remote site (host, port), with the
// token's certificate and key, the trust store and the peer checks. The control service fills it
// (CredentialKeeper), the proxy reads it (SslKeeperInterface) for every upstream connection.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "credential-keeper.h"
#include "ssl-keeper-interface.h"

// The suites the client offers: GOST R 34.10-2012 with GOST 28147-89 CNT and IMIT (0xFF85),
// then GOST R 34.10-2001 (0x0081).
constexpr const char* kKeeperCipherList =
    "LEGACY-GOST2012-GOST8912-GOST8912:GOST2001-GOST89-GOST89";
// Test-only setting: "1" also offers 0xC102 (IANA-GOST2012-GOST8912-GOST8912), the one GOST
// suite GnuTLS speaks, so tests can reach GnuTLS servers.
constexpr const char* kIanaGostSuiteVariable = "TVLINK_TEST_IANA_GOST_SUITE";

// kKeeperCipherList, with the test-only suite appended when the setting asks for it.
std::string keeperCipherList();

// CertManager gives store() (X509_STORE*) and intermediates() (a shared, immutable snapshot of
// the intermediate CA certificates); it must outlive the keeper.
template <typename CertManager>
class SslCtxKeeperTemplate final : public CredentialKeeper, public SslKeeperInterface {
public:
    explicit SslCtxKeeperTemplate(CertManager* certManager,
                                  std::string cipherList = keeperCipherList());
    SslCtxKeeperTemplate(const SslCtxKeeperTemplate&) = delete;
    SslCtxKeeperTemplate& operator=(const SslCtxKeeperTemplate&) = delete;

    void setCredential(std::string_view host, uint16_t port, EVP_PKEY* key, X509* cert) override;
    void removeCredential(std::string_view host, uint16_t port) override;
    SslCtxPtr sslCtx(std::string_view host, uint16_t port) override;

private:
    struct SiteKey {
        std::string host;
        uint16_t port;
        bool operator==(const SiteKey& other) const {
            return port == other.port && host == other.host;
        }
    };
    struct SiteKeyHash {
        std::size_t operator()(const SiteKey& key) const;
    };

    SslCtxPtr makeContext(EVP_PKEY* key, X509* cert) const;
    // The certificate-verify callback: the server's chain, completed by the intermediates.
    static int verifyChain(X509_STORE_CTX* storeContext, void* certManager);

    CertManager* m_certManager;
    std::string m_cipherList;
    std::shared_mutex m_lock;
    std::unordered_map<SiteKey, SslCtxPtr, SiteKeyHash> m_contexts;
};
