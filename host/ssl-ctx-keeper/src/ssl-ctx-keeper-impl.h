// SslCtxKeeperTemplate's members, included by the keeper's source (the program's instantiation)
// and by its tests (instantiations over test certificate managers).
#pragma once

#include <mutex>
#include <utility>

#include <boost/functional/hash.hpp>
#include <openssl/err.h>

#include "openssl/exception.h"
#include "session-resumption.h"
#include "ssl-ctx-keeper.h"
#include "verify-peer-name.h"

template <typename CertManager>
SslCtxKeeperTemplate<CertManager>::SslCtxKeeperTemplate(CertManager* certManager,
                                                        std::string cipherList)
    : m_certManager(certManager), m_cipherList(std::move(cipherList)) {}

template <typename CertManager>
std::size_t SslCtxKeeperTemplate<CertManager>::SiteKeyHash::operator()(const SiteKey& key) const {
    std::size_t seed = std::hash<std::string>()(key.host);
    boost::hash_combine(seed, key.port);
    return seed;
}

template <typename CertManager>
SslCtxPtr SslCtxKeeperTemplate<CertManager>::makeContext(EVP_PKEY* key, X509* cert) const {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        THROW_OPENSSL_EXCEPTION();
    }
    SSL_CTX_set_cert_verify_callback(ctx.get(), &verifyChain, m_certManager);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &verifyPeerName);
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    if (SSL_CTX_set_cipher_list(ctx.get(), m_cipherList.c_str()) == 0) {
        THROW_OPENSSL_EXCEPTION();
    }
    SSL_CTX_set1_cert_store(ctx.get(), m_certManager->store());
    if (SSL_CTX_use_cert_and_key(ctx.get(), cert, key, nullptr, 0) == 0) {
        OpensslException failure(__FILE__, __LINE__);
        if (failure.lib() == ERR_LIB_SSL && failure.reason() == SSL_R_PRIVATE_KEY_MISMATCH) {
            throw KeyCertMismatch(__FILE__, __LINE__);
        }
        throw failure;
    }
    const auto intermediates = m_certManager->intermediates();
    for (const auto& intermediate : *intermediates) {
        if (SSL_CTX_add1_chain_cert(ctx.get(), intermediate.get()) == 0) {
            THROW_OPENSSL_EXCEPTION();
        }
    }
    // The chain sent to servers: the certificate's issuers as far as the trust store and the
    // intermediates reach, without the root; an incomplete chain is sent as far as it goes.
    const int flags = SSL_BUILD_CHAIN_FLAG_UNTRUSTED | SSL_BUILD_CHAIN_FLAG_NO_ROOT |
                      SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR;
    if (SSL_CTX_build_cert_chain(ctx.get(), flags) == 0) {
        THROW_OPENSSL_EXCEPTION();
    }
    // Connections after the first resume the site's session: the token signs once per session,
    // not once per connection.
    enableSessionResumption(ctx.get());
    return ctx;
}

template <typename CertManager>
void SslCtxKeeperTemplate<CertManager>::setCredential(std::string_view host, uint16_t port,
                                                      EVP_PKEY* key, X509* cert) {
    SslCtxPtr ctx = makeContext(key, cert);
    SiteKey site{std::string(host), port};
    const std::unique_lock<std::shared_mutex> lock(m_lock);
    // The replaced context loses only the map's reference; connections holding one go on.
    m_contexts[std::move(site)].swap(ctx);
}

template <typename CertManager>
void SslCtxKeeperTemplate<CertManager>::removeCredential(std::string_view host, uint16_t port) {
    SslCtxPtr removed;
    {
        const std::unique_lock<std::shared_mutex> lock(m_lock);
        const auto it = m_contexts.find(SiteKey{std::string(host), port});
        if (it == m_contexts.end()) {
            return;
        }
        removed = std::move(it->second);
        m_contexts.erase(it);
    }
}

template <typename CertManager>
SslCtxPtr SslCtxKeeperTemplate<CertManager>::sslCtx(std::string_view host, uint16_t port) {
    const std::shared_lock<std::shared_mutex> lock(m_lock);
    if (m_contexts.empty()) {
        return SslCtxPtr();
    }
    const auto it = m_contexts.find(SiteKey{std::string(host), port});
    if (it == m_contexts.end()) {
        return SslCtxPtr();
    }
    if (SSL_CTX_up_ref(it->second.get()) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    return SslCtxPtr(it->second.get());
}

// Servers often send their certificate without the intermediate CA; the user's "CA" store may
// have it. The list is the trust store's snapshot of the moment: an update on another thread
// replaces it as a whole and never frees certificates this handshake still uses.
template <typename CertManager>
int SslCtxKeeperTemplate<CertManager>::verifyChain(X509_STORE_CTX* storeContext,
                                                   void* certManager) {
    const auto intermediates = static_cast<CertManager*>(certManager)->intermediates();
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(storeContext);
    if (untrusted != nullptr) {
        for (const auto& intermediate : *intermediates) {
            if (X509_up_ref(intermediate.get()) != 1) {
                return 0;
            }
            if (sk_X509_push(untrusted, intermediate.get()) == 0) {
                X509_free(intermediate.get());
                return 0;
            }
        }
    }
    return X509_verify_cert(storeContext);
}
