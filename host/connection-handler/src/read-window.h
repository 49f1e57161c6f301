// Reading a forwarded message: its header, then its body one window at a time: at least one
// read, then more while the window has room and the body is arriving in bulk. A fast body moves
// in whole windows (few writes to the other side); a trickling one (server-sent events, long
// polls) is passed on as it comes instead of waiting for the window to fill. Used by the handler
// (requests) and the relay (responses).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <cstddef>
#include <string_view>

#include "yield.h"

// A read that brings at least this many body bytes (half a full TLS record, leaving room for
// chunk framing) suggests that more are waiting.
inline constexpr std::size_t kFullRead = 8 * 1024;

// Reads a message header into the parser and returns its size. A header the buffer holds
// already is parsed at once: Beast's reading operation would hand it back through the I/O
// context, a round that costs a wait for nothing.
template <typename Stream, typename Parser>
std::size_t readHeader(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                       boost::system::error_code& ec) {
    std::size_t used = 0;
    if (buffer.size() > 0) {
        used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (parser.is_header_done() || (ec && ec != boost::beast::http::error::need_more)) {
            return used;
        }
        ec = {};
    }
    return used + boost::beast::http::async_read_header(stream, buffer, parser, yield[ec]);
}

// Fills window[0, size) from the parser's body; returns the bytes placed. need_buffer (the window
// is full) is no error; other errors are left in ec with the bytes placed so far.
template <typename Stream, typename Parser>
std::size_t readWindow(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                       char* window, std::size_t size, boost::system::error_code& ec) {
    auto& body = parser.get().body();
    // Room for a whole record per read: a smaller buffer would split records into short reads.
    if (buffer.capacity() < size) {
        buffer.reserve(size);
    }
    std::size_t filled = 0;
    std::size_t last = 0;
    do {
        body.data = window + filled;
        body.size = size - filled;
        boost::beast::http::async_read_some(stream, buffer, parser, yield[ec]);
        last = size - body.size - filled;
        filled = size - body.size;
        if (ec == boost::beast::http::error::need_buffer) {
            ec = {};
            break;
        }
        // The parser has taken all it could of the buffered bytes. A read that brought a whole
        // TLS record's worth means more is most likely on its way; a shorter one ends a burst.
    } while (!ec && !parser.is_done() && filled < size && last >= kFullRead);
    return filled;
}

// Trailer fields are never passed on, but Beast's parser applies the header's rules to them: a
// Content-Length or Transfer-Encoding trailer, or a Connection one that is no token list, fails
// the message after its body has been read. When ec is such a failure and the buffer's front holds
// the last chunk with its whole trailer section, that section leaves the buffer and the body is
// complete: true. Otherwise nothing changes.
inline bool dropRefusedTrailer(boost::beast::flat_buffer& buffer,
                               const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec != http::error::bad_content_length && ec != http::error::bad_transfer_encoding &&
        ec != http::error::bad_value) {
        return false;
    }
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    // The parser stops at the last chunk's line, after the end of the chunk before it.
    const std::size_t line = bytes.compare(0, 2, "\r\n") == 0 ? 2 : 0;
    const std::size_t size = bytes.find_first_not_of('0', line);
    if (size == line || size == std::string_view::npos ||
        (bytes[size] != '\r' && bytes[size] != ';')) {
        return false;
    }
    const std::size_t lineEnd = bytes.find("\r\n", size);
    const std::size_t end =
        lineEnd == std::string_view::npos ? lineEnd : bytes.find("\r\n\r\n", lineEnd);
    if (end == std::string_view::npos) {
        return false;
    }
    buffer.consume(end + 4);
    return true;
}
