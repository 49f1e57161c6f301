// Draining the body of a request answered by the proxy.
#include "request-rest.h"

#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "yield.h"

namespace http = boost::beast::http;

RequestRest readRequestRest(ClientStream& client, boost::beast::flat_buffer& buffer,
                            RequestParser& parser, std::chrono::steady_clock::duration readTimeout,
                            std::size_t maxDrained) {
    char scratch[kBodyWindow];
    std::size_t drained = 0;
    // One deadline for the whole rest, not one per read: a client that trickles its body cannot
    // keep a refused request alive.
    client.expires_after(readTimeout);
    while (!parser.is_done()) {
        if (drained > maxDrained) {
            return RequestRest::tooLong;
        }
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        boost::system::error_code ec;
        http::async_read(client, buffer, parser, yield[ec]);
        drained += sizeof scratch - parser.get().body().size;
        if (ec == http::error::need_buffer) {
            continue;
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
            return RequestRest::closed;
        }
        if (ec == boost::beast::error::timeout) {
            return RequestRest::tooLong;
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }
    return RequestRest::read;
}
