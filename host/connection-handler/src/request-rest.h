// Reads the rest of a request the proxy is about to answer itself, so the next request on the
// connection starts at the right place. Used by the connection handler.
#pragma once

#include <chrono>
#include <cstddef>

#include "proxy-streams.h"

enum class RequestRest {
    read,     // the request has been read to its end
    closed,   // the client closed first
    tooLong,  // more than maxDrained body bytes, or not within the deadline: close after answering
};

// Reads and drops the rest of the request's body, at most maxDrained bytes within one deadline
// of readTimeout. Other failures (a read error) raise system_error.
RequestRest readRequestRest(ClientStream& client, boost::beast::flat_buffer& buffer,
                            RequestParser& parser, std::chrono::steady_clock::duration readTimeout,
                            std::size_t maxDrained);
