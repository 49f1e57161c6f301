// Limits of the local proxy's connections, set by the host program (tests and the benchmark use
// shorter or longer ones). Used by ConnectionHandler.
#pragma once

#include <chrono>
#include <cstddef>

struct ProxySettings {
    // How long a browser connection may sit between requests (or before its first one).
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
    // Longest single wait on a peer in the middle of an exchange: a read or write of either side,
    // the upstream connect, TLS handshake and shutdown, an upstream answer to a forwarded request.
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(60);
    // Requests of one connection whose answers may be outstanding at once; one more is answered
    // 400 and ends the connection.
    std::size_t maxPipelined = 32;
};
