// A TLS server on 127.0.0.1 for the keeper's tests: sends the chain it is given, may ask for a
// client certificate (accepting any), may renew the ticket of every resumed session, and records
// the chain the client sent and how many handshakes it resumed; and the client side of one
// handshake over a context of the keeper.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keeper_testing {

class TlsTestServer {
public:
    // `chain`: certificates sent after `cert`. Accepts connections one after another until
    // destroyed; each gets "ok" and a close_notify, and is closed.
    TlsTestServer(X509* cert, EVP_PKEY* key, const std::vector<X509*>& chain = {},
                  bool askClientCertificate = false, bool renewTickets = false);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    uint16_t port() const { return m_port; }
    // Subject common names of the chain the last client sent, leaf first.
    std::vector<std::string> clientChain() const;
    // The next connection gets, after "ok", a record that does not decrypt instead of the
    // close_notify.
    void corruptNextAnswer() { m_corruptNext = true; }
    // Handshakes completed so far, and how many of them resumed a session.
    int handshakes() const { return m_handshakes; }
    int resumedHandshakes() const { return m_resumed; }

private:
    void serve();

    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_resumed{0};
    std::atomic<bool> m_corruptNext{false};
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
// offerSession, offering the context's saved session as the proxy does, and then running
// `whileOffered` (before connecting: the server takes one connection at a time). The connection
// reads the server's answer to its end and ends with a close_notify of its own, or with
// closeNotify false without one, as the proxy ends a connection its site has closed.
HandshakeResult handshake(SSL_CTX* ctx, uint16_t port, const char* serverName,
                          bool offerSession = false, bool closeNotify = true,
                          const std::function<void()>& whileOffered = nullptr);

}  // namespace keeper_testing
