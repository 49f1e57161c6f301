// Framing fields of relayed responses.
#include "response-framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <iterator>

namespace http = boost::beast::http;

namespace {

// Shared by both checks below, so a conflict found in a whole header and one found during parsing
// give the browser the same 502 reason.
constexpr const char* kUnsupportedEncoding = "Unsupported Transfer-Encoding";
constexpr const char* kBothFraming = "Both Transfer-Encoding and Content-Length";

}  // namespace

std::optional<const char*> responseFramingFault(const http::response_header<http::fields>& header) {
    const auto encodings = header.equal_range(http::field::transfer_encoding);
    const auto count = std::distance(encodings.first, encodings.second);
    // No Transfer-Encoding means nothing here to refuse; Content-Length faults arrive through
    // responseHeaderFault instead.
    if (count == 0) {
        return std::nullopt;
    }
    if (header.version() < 11) {
        return "Transfer-Encoding in HTTP/1.0";
    }
    // Only the first field's value is compared, since two fields are refused by the count alone:
    // "chunked" in each gives a count of 2.
    if (count > 1 || !boost::beast::iequals(encodings.first->value(), "chunked")) {
        return kUnsupportedEncoding;
    }
    if (header.count(http::field::content_length) > 0) {
        return kBothFraming;
    }
    return std::nullopt;
}

std::optional<const char*> responseHeaderFault(const boost::system::error_code& ec,
                                               const http::response_header<http::fields>& parsed) {
    // Errors outside Beast's HTTP category (socket, TLS, timeout) and the two end-of-stream codes
    // are failures of the stream, not of the header.
    if (ec.category() != make_error_code(http::error::bad_version).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return std::nullopt;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return "Response header too large";
    }
    // The parser stops at the field that conflicts with one before it.
    if (ec == http::error::bad_transfer_encoding) {
        // A Content-Length parsed already means the refusal was the conflict, not the coding
        // itself.
        return parsed.count(http::field::content_length) > 0 ? kBothFraming : kUnsupportedEncoding;
    }
    if (ec == http::error::bad_content_length) {
        return parsed.count(http::field::transfer_encoding) > 0 ? kBothFraming
                                                                : "Wrong Content-Length";
    }
    // Any other HTTP parse error, such as a bad status line or field syntax.
    return "Malformed response header";
}
