// Draining the body of a request answered by the proxy.
#include "request-rest.h"

#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "yield.h"

namespace http = boost::beast::http;

bool readRequestRest(ClientStream& client, boost::beast::flat_buffer& buffer, RequestParser& parser,
                     std::chrono::steady_clock::duration readTimeout) {
    char scratch[kBodyWindow];
    while (!parser.is_done()) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        boost::system::error_code ec;
        client.expires_after(readTimeout);
        http::async_read(client, buffer, parser, yield[ec]);
        if (ec == http::error::need_buffer) {
            continue;
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
            return false;
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }
    return true;
}
