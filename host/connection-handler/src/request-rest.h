// Reads the rest of a request the proxy is about to answer itself, so the next request on the
// connection starts at the right place. Used by the connection handler.
#pragma once

#include <chrono>
#include <cstddef>

#include "proxy-streams.h"

enum class RequestRest {
    read,       // the request has been read to its end
    closed,     // the client closed first
    tooLong,    // more than maxDrained bytes, not within the deadline, or a line that does not end:
                // close after answering
    malformed,  // framing the parser refuses: close after answering
};

// Reads and drops the rest of the request's body, at most maxDrained bytes (framing included)
// before the deadline. The deadline does not close the socket, so the answer can still be written.
// A read error raises system_error.
RequestRest readRequestRest(ClientStream& client, boost::beast::flat_buffer& buffer,
                            RequestParser& parser, std::chrono::steady_clock::time_point deadline,
                            std::size_t maxDrained);
