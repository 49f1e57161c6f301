// The keeper tests' TLS server and client handshake, over plain sockets.
#include "tls-test-server.h"

#include "session-resumption.h"
#include "support/loopback-socket.h"
#include "tv/openssl_ssl_handles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace keeper_testing {
namespace {

// Verify callback that passes every client certificate, whatever its chain, so the test can record
// the chain sent; the server still refuses a client that sends none, because of
// SSL_VERIFY_FAIL_IF_NO_PEER_CERT.
int acceptAny(int, X509_STORE_CTX*) {
    return 1;
}

// Every ticket the server can read is taken and replaced by a new one.
SSL_TICKET_RETURN renewEachTicket(SSL*, SSL_SESSION* session, const unsigned char*, size_t,
                                  SSL_TICKET_STATUS status, void*) {
    // Fatal statuses abort the handshake. Otherwise a decrypted ticket (session not null) is
    // resumed and a fresh ticket issued, while an unreadable one falls back to a full handshake
    // that also gets a fresh ticket.
    if (status == SSL_TICKET_FATAL_ERR_MALLOC || status == SSL_TICKET_FATAL_ERR_OTHER) {
        return SSL_TICKET_RETURN_ABORT;
    }
    return session != nullptr ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_IGNORE_RENEW;
}

// Turns a failed loopback connect into an exception, so handshake never hands a negative
// descriptor to SSL_set_fd.
int connectOrThrow(uint16_t port) {
    const int fd = testing_support::connectLoopback(port);
    if (fd < 0) {
        throw std::runtime_error("cannot connect to the test server");
    }
    return fd;
}

std::string commonName(X509* certificate) {
    // Zeroed so a subject without a common name yields an empty string; longer names are cut to
    // 255 characters.
    char text[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text,
                              sizeof text);
    return text;
}

}  // namespace

TlsTestServer::TlsTestServer(X509* cert, EVP_PKEY* key, const std::vector<X509*>& chain,
                             bool askClientCertificate, bool renewTickets)
    : m_ctx(SSL_CTX_new(TLS_server_method())) {
    if (m_ctx == nullptr || SSL_CTX_use_certificate(m_ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(m_ctx, key) != 1) {
        throw std::runtime_error("test server context");
    }
    for (X509* link : chain) {
        if (SSL_CTX_add1_chain_cert(m_ctx, link) != 1) {
            throw std::runtime_error("test server chain");
        }
    }
    if (askClientCertificate) {
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &acceptAny);
        // A server that checks its clients resumes only sessions of its own context.
        static const unsigned char kContext[] = "keeper-test";
        // The length leaves out the literal's terminating NUL.
        SSL_CTX_set_session_id_context(m_ctx, kContext, sizeof kContext - 1);
    }
    if (renewTickets &&
        SSL_CTX_set_session_ticket_cb(m_ctx, nullptr, &renewEachTicket, nullptr) != 1) {
        throw std::runtime_error("test server tickets");
    }
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    // Port left at zero, so bind takes a free port from the kernel and getsockname reads it back
    // for port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listener, 16) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("test server socket");
    }
    m_port = ntohs(address.sin_port);
    // Started last, so serve only runs once the context and the listening socket are fully set up.
    m_thread = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
    // Set before shutdown: the shutdown makes a blocked accept fail, and serve then sees the flag
    // and leaves its loop.
    m_stopping = true;
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    // Closed only after join, so the descriptor cannot be reused while serve still accepts on it.
    close(m_listener);
    SSL_CTX_free(m_ctx);
}

std::vector<std::string> TlsTestServer::clientChain() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_clientChain;
}

void TlsTestServer::serve() {
    while (!m_stopping) {
        // A failed accept just loops back to the flag check, which is how shutdown ends the loop.
        const int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++m_handshakes;
            if (SSL_session_reused(ssl) == 1) {
                ++m_resumed;
            }
            // On a server the chain leaves out the client's own certificate.
            std::vector<std::string> names;
            // The get1 call returns a counted reference, freed here; the chain from
            // SSL_get_peer_cert_chain is not owned and is not freed.
            X509* leaf = SSL_get1_peer_certificate(ssl);
            if (leaf != nullptr) {
                names.push_back(commonName(leaf));
                X509_free(leaf);
            }
            STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
            for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
                names.push_back(commonName(sk_X509_value(chain, i)));
            }
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                // Replaced whole under the mutex, so clientChain always copies the chain of one
                // single connection.
                m_clientChain = names;
            }
            SSL_write(ssl, "ok", 2);
            // exchange clears the flag, so only one connection gets the broken record.
            if (m_corruptNext.exchange(false)) {
                // Application data of 32 zero bytes.
                const unsigned char record[5 + 32] = {0x17, 0x03, 0x03, 0x00, 32};
                // Written to the raw socket, bypassing the SSL object; MSG_NOSIGNAL avoids SIGPIPE
                // if the client has already gone.
                send(fd, record, sizeof record, MSG_NOSIGNAL);
            } else {
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
        close(fd);
        // Clears this thread's error queue, so a failed handshake leaves nothing behind for the
        // next connection.
        ERR_clear_error();
    }
}

HandshakeResult handshake(SSL_CTX* ctx, uint16_t port, const char* serverName, bool offerSession,
                          bool closeNotify, const std::function<void()>& whileOffered) {
    const openssl::SslPtr owner(SSL_new(ctx));
    SSL* ssl = owner.get();
    if (serverName != nullptr) {
        SSL_set_tlsext_host_name(ssl, serverName);
    }
    // The session is offered before the socket exists, and whileOffered runs then, because the
    // server handles one connection at a time.
    if (offerSession) {
        offerSavedSession(ssl);
        if (whileOffered) {
            whileOffered();
        }
    }
    const int fd = connectOrThrow(port);
    SSL_set_fd(ssl, fd);
    HandshakeResult result;
    result.established = SSL_connect(ssl) == 1;
    if (result.established) {
        result.resumed = SSL_session_reused(ssl) == 1;
        char reply[2];
        // established stays true only when exactly the two bytes of "ok" arrive.
        result.established = SSL_read(ssl, reply, sizeof reply) == 2;
        SSL_read(ssl, reply, sizeof reply);  // the close_notify, or what comes instead
        if (closeNotify) {
            SSL_shutdown(ssl);
        }
    }
    // Read even after a failed handshake, so tests can see why verification refused the server.
    result.verifyResult = SSL_get_verify_result(ssl);
    close(fd);
    ERR_clear_error();
    return result;
}

}  // namespace keeper_testing
