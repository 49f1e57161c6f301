// A TLS context keeper for proxy tests and the benchmark: ordinary TLS 1.2 client contexts
// (trusting one CA file, peer verified) stored by host and port.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ssl-keeper-interface.h"

class TestKeeper final : public SslKeeperInterface {
public:
    SslCtxPtr sslCtx(std::string_view host, uint16_t port) override;
    void set(const std::string& host, uint16_t port, SslCtxPtr ctx);
    void remove(const std::string& host, uint16_t port);

private:
    std::mutex m_mutex;
    std::map<std::pair<std::string, uint16_t>, SslCtxPtr> m_contexts;
};

// A TLS 1.2 client context that verifies the server against caFile.
SslCtxPtr makeClientContext(const std::string& caFile);
