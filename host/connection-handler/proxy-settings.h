// Limits of the local proxy's connections, set by the host program (tests and the benchmark use
// shorter or longer ones). Used by ConnectionHandler.
#pragma once

#include <chrono>
#include <cstddef>

struct ProxySettings {
    // How long a browser connection may sit between requests (or before its first one).
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
    // Time for a whole request header once its first byte has arrived: a client that trickles
    // its header cannot hold a connection longer than this.
    std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
    // Longest single wait on a peer in the middle of an exchange: a read or write of either side,
    // the upstream connect, TLS handshake and shutdown, an upstream answer to a forwarded request.
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(60);
    // Requests of one connection whose answers may be outstanding at once; one more is answered
    // 400 and ends the connection.
    std::size_t maxPipelined = 32;
    // Body bytes of a request the proxy answers itself (refused, or failed before forwarding)
    // that are read and dropped, within one read timeout, to keep the connection; past either
    // the answer closes the connection.
    std::size_t maxDrained = 1024 * 1024;
};
