// Stream and parser types of one proxied connection, and the limits that the handler and the
// relay share.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstddef>
#include <string_view>

#include "bounded-parser.h"
#include "proxy-socket.h"

using ClientStream = ProxySocket;
using UpstreamStream = boost::beast::ssl_stream<ProxySocket>;
using RequestParser = BoundedParser<true>;
using ResponseParser = BoundedParser<false>;

// Largest request header accepted.
inline constexpr std::size_t kHeaderLimit = 8192;
// Largest response header accepted: sites with large cookies or policies send far more than a
// request's bound, and browsers take it.
inline constexpr std::size_t kResponseHeaderLimit = 64 * 1024;
// Most bytes of interim (1xx) answers relayed before one request's final answer.
inline constexpr std::size_t kInterimLimit = 64 * 1024;
// Longest first chunk line (size and extensions) of a request body; one longer is refused before
// the header goes to the site.
inline constexpr std::size_t kChunkLineLimit = 4096;
// Body bytes of a refused request are read and dropped in parts of this size.
inline constexpr std::size_t kBodyWindow = 4096;
// Forwarded bodies move through a heap window of this size, one part at a time: four TLS records
// per write to the browser instead of a system call for every 4 KiB.
inline constexpr std::size_t kRelayWindow = 64 * 1024;
// Most bytes a connection's read buffer holds: a whole header, or a body window with its chunk
// framing. A chunk line or trailer section that does not end within it fails the connection
// instead of growing the buffer.
inline constexpr std::size_t kBufferLimit = kHeaderLimit + kRelayWindow;
inline constexpr std::size_t kResponseBufferLimit = kResponseHeaderLimit + kRelayWindow;

inline std::string_view toView(boost::beast::string_view text) {
    return std::string_view(text.data(), text.size());
}
