// Body framing of a request: anything a peer behind the proxy might read differently from us is
// refused, so no body can be taken for a request of its own.
#include "request-framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <iterator>

namespace http = boost::beast::http;

namespace {

bool isDigits(boost::beast::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a Connection field names a field that frames or addresses the message. Fields named
// there are stripped as this hop's own, which would leave the body unframed upstream.
bool connectionNamesFraming(const RequestParser::value_type& request) {
    for (auto it = request.find(http::field::connection);
         it != request.end() && it->name() == http::field::connection; ++it) {
        for (const auto& token : http::token_list(it->value())) {
            if (boost::beast::iequals(token, "content-length") ||
                boost::beast::iequals(token, "transfer-encoding") ||
                boost::beast::iequals(token, "host")) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> framingFault(const RequestParser::value_type& request) {
    if (connectionNamesFraming(request)) {
        return std::string("Framing field named in Connection");
    }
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
