// Fuzzes the reading of a time-stamp authority's HTTP answer: the input is what the authority
// sends, parsed with the exchange's parser, limits and header-first order, then checked as the
// exchange checks it (status, content type, time-stamp response). An answer taken must be one a
// plain reading of the raw bytes also takes: status 200, and a first Content-Type field of
// exactly "application/timestamp-reply" (seeds with a 203 status and with a parameter on the
// type are refused).
#include <boost/asio/buffer.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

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

// The raw answer's verdict, without Beast: its status code is 200 and its first Content-Type
// field (name in any case, value without the blanks around it) is the time-stamp reply's type.
bool plainlyTakes(std::string_view raw) {
    const size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos || raw.substr(0, 7) != "HTTP/1." ||
        raw.substr(8, 4) != " 200" || (raw[12] != ' ' && raw[12] != '\r')) {
        return false;
    }
    const std::string_view header = raw.substr(0, headerEnd + 2);
    for (size_t at = header.find("\r\n") + 2; at < header.size();) {
        const size_t end = header.find("\r\n", at);
        const std::string_view line = header.substr(at, end - at);
        at = end + 2;
        const size_t colon = line.find(':');
        if (colon != 12) {
            continue;
        }
        bool named = true;
        for (size_t i = 0; i < colon; ++i) {
            named = named && std::tolower(static_cast<unsigned char>(line[i])) ==
                                 std::string_view("content-type")[i];
        }
        if (!named) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        return value == "application/timestamp-reply";
    }
    return false;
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
        return 0;
    }
    if (!plainlyTakes(std::string_view(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "an answer taken that its raw bytes do not allow\n");
        std::abort();
    }
    return 0;
}
