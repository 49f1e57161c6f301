// Reading one window of a forwarded body: at least one read, then more while the window has room
// and further bytes have already arrived. A fast body moves in whole windows (few writes to the
// other side); a trickling one (server-sent events, long polls) is passed on as it comes instead
// of waiting for the window to fill. Used by the handler (request bodies) and the relay.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <cstddef>

#include "yield.h"

// Fills window[0, size) from the parser's body; returns the bytes placed. need_buffer (the window
// is full) is no error; other errors are left in ec with the bytes placed so far.
template <typename Stream, typename Parser>
std::size_t readWindow(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                       char* window, std::size_t size, boost::system::error_code& ec) {
    auto& body = parser.get().body();
    const auto moreArrived = [&buffer, &stream] {
        boost::system::error_code ignored;
        return buffer.size() > 0 ||
               boost::beast::get_lowest_layer(stream).socket().available(ignored) > 0;
    };
    std::size_t filled = 0;
    do {
        body.data = window + filled;
        body.size = size - filled;
        boost::beast::http::async_read_some(stream, buffer, parser, yield[ec]);
        filled = size - body.size;
        if (ec == boost::beast::http::error::need_buffer) {
            ec = {};
            break;
        }
    } while (!ec && !parser.is_done() && filled < size && moreArrived());
    return filled;
}
