// A TLS server on 127.0.0.1 for the keeper's tests: sends the chain it is given, may ask for a
// client certificate (accepting any) and records the chain the client sent; and the client side
// of one handshake over a context of the keeper.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keeper_testing {

class TlsTestServer {
public:
    // `chain`: certificates sent after `cert`. Accepts connections one after another until
    // destroyed.
    TlsTestServer(X509* cert, EVP_PKEY* key, const std::vector<X509*>& chain = {},
                  bool askClientCertificate = false);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    uint16_t port() const { return m_port; }
    // Subject common names of the chain the last client sent, leaf first.
    std::vector<std::string> clientChain() const;

private:
    void serve();

    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_clientChain;
    std::thread m_thread;
};

struct HandshakeResult {
    bool established = false;
    long verifyResult = X509_V_OK;
    bool resumed = false;
};

// One TLS handshake to 127.0.0.1:port over `ctx`, sending `serverName` as SNI unless null; with
// offerSession, offering the context's saved session as the proxy does.
HandshakeResult handshake(SSL_CTX* ctx, uint16_t port, const char* serverName,
                          bool offerSession = false);

}  // namespace keeper_testing
