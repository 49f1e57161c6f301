// The framing fields of a site's response. Used by the relay on every response header it reads,
// before the header goes to the browser.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <optional>

// Why the response's framing cannot be relayed, or nothing. The relay frames a body by the
// parser and writes it anew; a Transfer-Encoding other than one field of exactly "chunked" (two
// fields, "chunked" listed twice, another coding) is read differently by Beast's parser, its
// serializer and the browser, so it is refused, and with it a response that has both framing
// fields, and one of HTTP/1.0 with a Transfer-Encoding (a 1.0 browser knows no chunked coding and
// reads the body to the end of the stream).
std::optional<const char*> responseFramingFault(
    const boost::beast::http::response_header<boost::beast::http::fields>& header);

// The 502's reason for a response header the parser refused with `ec` (the fields parsed before
// the failure in `parsed`), or nothing when `ec` is no fault of the header (the stream ended or
// failed).
std::optional<const char*> responseHeaderFault(
    const boost::system::error_code& ec,
    const boost::beast::http::response_header<boost::beast::http::fields>& parsed);
