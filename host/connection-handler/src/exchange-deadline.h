// One deadline for a whole exchange on a stream (a request body forwarded, a response relayed),
// renewed only while the exchange makes progress: setting the stream's timer for every window
// would update a timer each time, so it is renewed once an eighth of the time has gone by. A peer
// that moves nothing for the whole time is cut off as before. Used by the handler and the relay.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

class ExchangeDeadline {
public:
    ExchangeDeadline(boost::beast::tcp_stream& stream, std::chrono::steady_clock::duration timeout)
        : m_stream(stream), m_timeout(timeout) {
        arm();
    }

    // Before each further wait of the exchange.
    void renew() {
        if (std::chrono::steady_clock::now() - m_armed >= m_timeout / 8) {
            arm();
        }
    }

private:
    void arm() {
        m_armed = std::chrono::steady_clock::now();
        m_stream.expires_after(m_timeout);
    }

    boost::beast::tcp_stream& m_stream;
    const std::chrono::steady_clock::duration m_timeout;
    std::chrono::steady_clock::time_point m_armed;
};
