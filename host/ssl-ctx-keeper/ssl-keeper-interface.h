// Where the proxy's connection handler gets the TLS client context of a remote site (host, port).
// The host's keeper fills it when the extension connects a token certificate to a site; tests
// supply their own implementation.
#pragma once

#include <cstdint>
#include <string_view>

#include "tv/openssl_ssl_handles.h"

// The name the keeper and the proxy use for the shared handle.
using SslCtxPtr = openssl::SslCtxPtr;

class SslKeeperInterface {
public:
    // A new reference to the context stored for (host, port), owned by the caller; empty when the
    // site has none. Host names compare byte for byte. Safe to call from any thread.
    virtual SslCtxPtr sslCtx(std::string_view host, uint16_t port) = 0;
    virtual ~SslKeeperInterface() = default;
};
