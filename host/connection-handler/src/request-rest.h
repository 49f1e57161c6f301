// Reads the rest of a request the proxy is about to answer itself, so the next request on the
// connection starts at the right place. Used by the connection handler.
#pragma once

#include <chrono>

#include "proxy-streams.h"

// True when the request has been read to its end; false when the client closed first. Other
// failures (a body over the parser's limit, a read error) raise system_error.
bool readRequestRest(ClientStream& client, boost::beast::flat_buffer& buffer, RequestParser& parser,
                     std::chrono::steady_clock::duration readTimeout);
