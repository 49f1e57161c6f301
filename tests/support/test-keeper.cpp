// Test keeper of ordinary TLS client contexts.
#include "support/test-keeper.h"

#include <stdexcept>

// SSL_CTX_up_ref adds the reference that the returned pointer takes over, so the map's entry keeps
// its own reference. Returns null for a host and port that were never set or have been removed.
SslCtxPtr TestKeeper::sslCtx(std::string_view host, uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_contexts.find({std::string(host), port});
    if (it == m_contexts.end()) {
        return nullptr;
    }
    SSL_CTX_up_ref(it->second.get());
    return SslCtxPtr(it->second.get());
}

void TestKeeper::set(const std::string& host, uint16_t port, SslCtxPtr ctx) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replacing an entry drops only the map's hold on the old context, so callers that already
    // took it keep working with it.
    m_contexts[{host, port}] = std::move(ctx);
}

void TestKeeper::remove(const std::string& host, uint16_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_contexts.erase({host, port});
}

SslCtxPtr makeClientContext(const std::string& caFile) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // The minimum and maximum are both pinned to TLS 1.2, so every handshake uses exactly that
    // version. A failure at any step throws instead of returning a half-configured context.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        throw std::runtime_error("client context for " + caFile);
    }
    // With SSL_VERIFY_PEER and no callback, the handshake fails whenever the server's chain does
    // not lead to a certificate in caFile.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}
