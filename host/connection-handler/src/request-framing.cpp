// Body framing of a request: anything a peer behind the proxy might read differently from us is
// refused, so no body can be taken for a request of its own.
#include "request-framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <iterator>

namespace http = boost::beast::http;

namespace {

bool isDigits(boost::beast::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> framingFault(const RequestParser::value_type& request) {
    const auto encodings = request.equal_range(http::field::transfer_encoding);
    const auto lengths = request.equal_range(http::field::content_length);
    const auto encodingCount = std::distance(encodings.first, encodings.second);
    const auto lengthCount = std::distance(lengths.first, lengths.second);
    if (encodingCount > 0) {
        // HTTP/1.0 has no chunked coding: a peer of that version would read the body otherwise.
        if (request.version() < 11) {
            return std::string("Transfer-Encoding in HTTP/1.0");
        }
        if (encodingCount > 1 || !boost::beast::iequals(encodings.first->value(), "chunked")) {
            return std::string("Unsupported Transfer-Encoding");
        }
        if (lengthCount > 0) {
            return std::string("Both Transfer-Encoding and Content-Length");
        }
    }
    if (lengthCount > 1 || (lengthCount == 1 && !isDigits(lengths.first->value()))) {
        return std::string("Wrong Content-Length");
    }
    return std::nullopt;
}
