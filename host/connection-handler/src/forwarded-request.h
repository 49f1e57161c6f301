// The request header the proxy sends to the site, written straight from the browser's parsed
// request: its method, the target's path, its version and its fields, less what concerns only the
// browser's hop, then the Connection, Host and User-Agent the proxy sets. Used by the connection
// handler for every forwarded request.
#pragma once

#include <string>
#include <string_view>

#include "proxy-streams.h"

// The field that carries the proxy secret from the browser; it never goes on to the site.
inline constexpr std::string_view kAuthField = "X-Tvlink-Proxy-Auth";

// The header, blank line included. Dropped: the proxy secret, the hop-by-hop fields
// (hop-by-hop.h), Connection and the fields it names, Host and User-Agent, and the 100-continue
// expectation when the proxy has answered it itself (continueGiven: the body follows at once;
// other expectations listed with it stay).
// Added last: "Connection: close" (HTTP/1.1 not kept alive) or "Connection: keep-alive" (HTTP/1.0
// kept alive), Host with `host`, and User-Agent with the browser's first value followed by
// " " and kForwardedUserAgentProduct (or that alone).
std::string forwardedRequestHeader(const RequestParser::value_type& request,
                                   std::string_view target, std::string_view host, bool keepAlive,
                                   bool continueGiven = false);

// Whether an HTTP/1.1 request holds its body back for a 100 Continue: an Expect field lists
// 100-continue, alone or among others, as clients that wait for it read the field.
bool expectsContinue(const boost::beast::http::request_header<>& request);

// Whether the proxy gives the request its 100 Continue itself: it expects one, has a body to
// come (bodyDone false) and none of it has arrived (bodyBuffered false). The request then goes
// to the site without the expectation once its body has begun.
bool continueFromProxy(const boost::beast::http::request_header<>& request, bool bodyDone,
                       bool bodyBuffered);
