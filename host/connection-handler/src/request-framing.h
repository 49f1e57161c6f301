// The checks a request header must pass before its body can be delimited without doubt: one
// "Transfer-Encoding" of exactly "chunked" (HTTP/1.1 only), or one "Content-Length" of decimal
// digits, never both; and none of "Content-Length", "Transfer-Encoding" or "Host" named in
// "Connection".
// Used by the connection handler on every request it reads.
#pragma once

#include <optional>
#include <string>

#include "proxy-streams.h"

// Nothing when the body's framing is unambiguous; otherwise the reason phrase of the 400 answer
// after which the connection is closed.
std::optional<std::string> framingFault(const RequestParser::value_type& request);
