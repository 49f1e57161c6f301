// Where the proxy's connection handler gets the TLS client context of a remote site (host, port).
// The host's keeper fills it when the extension connects a token certificate to a site; tests
// supply their own implementation.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string_view>

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

class SslKeeperInterface {
public:
    // A new reference to the context stored for (host, port), owned by the caller; empty when the
    // site has none. Host names compare byte for byte. Safe to call from any thread.
    virtual SslCtxPtr sslCtx(std::string_view host, uint16_t port) = 0;
    virtual ~SslKeeperInterface() = default;
};
