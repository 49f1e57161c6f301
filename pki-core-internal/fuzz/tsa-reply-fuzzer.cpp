// Fuzzes the reading of a time-stamp authority's HTTP answer: the input is what the authority
// sends, parsed with the exchange's parser, limits and header-first order, then checked as the
// exchange checks it (status, content type, time-stamp response).
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>

#include "Exception.h"
#include "TsHttpReply.h"

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;

// Offers the parser the rest of the input until it is done with the header (or the whole
// answer); false on a parse error. Every call offers all that is left, so "need more", or
// nothing taken, means the input has ended: the end of the connection.
bool feed(TsHttpReplyParser& parser, const uint8_t* data, std::size_t size, std::size_t& used,
          bool header) {
    boost::system::error_code error;
    while (header ? !parser.is_header_done() : !parser.is_done()) {
        // An empty offer is no read a connection makes (the body reader would index an empty
        // vector): the end of the input is the end of the connection.
        if (used == size) {
            if (header || !parser.got_some()) {
                return false;
            }
            parser.put_eof(error);
            return !error && parser.is_done();
        }
        const std::size_t taken = parser.put(boost::asio::buffer(data + used, size - used), error);
        used += taken;
        if (error && error != boost::beast::http::error::need_more) {
            return false;
        }
        if (header ? parser.is_header_done() : parser.is_done()) {
            break;
        }
        if (error || taken == 0 || used == size) {
            if (header || !parser.got_some()) {
                return false;
            }
            parser.put_eof(error);
            return !error && parser.is_done();
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TsHttpReplyParser parser;
    limitTsHttpReply(parser, kMaxBody);
    std::size_t used = 0;
    if (!feed(parser, data, size, used, true) || checkTsHttpReplyLength(parser, kMaxBody)) {
        return 0;
    }
    parser.eager(true);
    if (!parser.is_done() && !feed(parser, data, size, used, false)) {
        return 0;
    }
    try {
        takeTsReply(parser.get());
    } catch (const Exception&) {
    }
    return 0;
}
