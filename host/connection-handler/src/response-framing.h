// The framing fields of a site's response. Used by the relay on every response header it reads,
// before the header goes to the browser.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>

// Why the response's framing cannot be relayed, or nothing. The relay frames a body by the
// parser and writes it anew; a Transfer-Encoding other than one field of exactly "chunked" (two
// fields, "chunked" listed twice, another coding) is read differently by Beast's parser, its
// serializer and the browser, so it is refused, and with it a response that has both framing
// fields.
std::optional<const char*> responseFramingFault(const boost::beast::http::fields& fields);
