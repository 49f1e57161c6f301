// Draining the body of a request answered by the proxy.
#include "request-rest.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <memory>

#include "read-window.h"
#include "yield.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Ends the drain's read at the deadline by cancelling it: the stream's own timeout would close
// the socket, and the answer that follows the drain would be lost.
class DrainDeadline {
public:
    DrainDeadline(ClientStream& client, std::chrono::steady_clock::time_point deadline)
        : m_timer(client.get_executor(), deadline), m_state(std::make_shared<State>()) {
        client.expires_never();
        m_timer.async_wait([state = m_state, &client](const boost::system::error_code& ec) {
            if (!ec && state->active) {
                state->expired = true;
                boost::system::error_code ignored;
                client.socket().cancel(ignored);
            }
        });
    }
    DrainDeadline(const DrainDeadline&) = delete;
    DrainDeadline& operator=(const DrainDeadline&) = delete;
    ~DrainDeadline() { m_state->active = false; }

    bool expired() const { return m_state->expired; }

private:
    struct State {
        bool active = true;  // false once the drain is over: a late expiry touches nothing
        bool expired = false;
    };
    asio::steady_timer m_timer;
    std::shared_ptr<State> m_state;
};

}  // namespace

RequestRest readRequestRest(ClientStream& client, boost::beast::flat_buffer& buffer,
                            RequestParser& parser, std::chrono::steady_clock::time_point deadline,
                            std::size_t maxDrained) {
    if (parser.is_done()) {
        return RequestRest::read;
    }
    char scratch[kBodyWindow];
    std::size_t drained = 0;
    // One deadline for the whole rest, not one per read: a client that trickles its body cannot
    // keep a refused request alive.
    const DrainDeadline timer(client, deadline);
    while (!parser.is_done()) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        boost::system::error_code ec;
        // Everything the parser took counts, chunk framing and trailers as much as the body.
        drained += http::async_read(client, buffer, parser, yield[ec]);
        if (timer.expired() || drained > maxDrained) {
            return RequestRest::tooLong;
        }
        if (ec == http::error::need_buffer) {
            continue;
        }
        if (ec && dropRefusedTrailer(buffer, ec)) {
            return RequestRest::read;
        }
        if (ec == http::error::buffer_overflow) {
            return RequestRest::tooLong;  // a chunk line or trailer that does not end
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
            return RequestRest::closed;
        }
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
            return RequestRest::malformed;
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }
    return RequestRest::read;
}
