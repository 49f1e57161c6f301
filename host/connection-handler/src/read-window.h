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
