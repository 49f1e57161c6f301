// Framing fields of relayed responses.
#include "response-framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <iterator>

namespace http = boost::beast::http;

std::optional<const char*> responseFramingFault(const http::fields& fields) {
    const auto encodings = fields.equal_range(http::field::transfer_encoding);
    const auto count = std::distance(encodings.first, encodings.second);
    if (count == 0) {
        return std::nullopt;
    }
    if (count > 1 || !boost::beast::iequals(encodings.first->value(), "chunked")) {
        return "Unsupported Transfer-Encoding";
    }
    if (fields.count(http::field::content_length) > 0) {
        return "Both Transfer-Encoding and Content-Length";
    }
    return std::nullopt;
}
