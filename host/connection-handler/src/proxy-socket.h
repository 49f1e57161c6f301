// The TCP stream under each side of a proxied connection (the browser's socket, and the site's
// under TLS), with the timeouts of Beast's tcp_stream at a fraction of their cost. A deadline is
// a time kept per direction and checked by one watchdog timer per socket, which is re-armed only
// when a deadline comes nearer than the time it is set for: an exchange sets its deadlines with
// no timer operation and no system call. Every operation completes through the I/O context, never
// inside the call that starts it. Used by the connection handler and the relay.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

class ProxySocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using Clock = std::chrono::steady_clock;

    // An accepted socket, or one still to be connected on the executor.
    explicit ProxySocket(boost::asio::ip::tcp::socket socket);
    explicit ProxySocket(const executor_type& executor);
    ProxySocket(ProxySocket&&) = default;
    ProxySocket& operator=(ProxySocket&&) = default;
    ~ProxySocket();

    executor_type get_executor() { return m_state->socket.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return m_state->socket; }
    // What asio's TLS stream asks of the layer under it.
    using lowest_layer_type = boost::asio::ip::tcp::socket;
    lowest_layer_type& lowest_layer() { return m_state->socket; }

    // As Beast's tcp_stream: the deadline applies to the operations of each direction that is not
    // already waiting, now and later. When it passes with an operation waiting, the socket is
    // closed and that operation fails with beast::error::timeout; one begun after it has passed
    // fails so at once.
    void expires_after(Clock::duration timeout) { expires_at(Clock::now() + timeout); }
    void expires_at(Clock::time_point deadline);
    void expires_never() { expires_at(Clock::time_point::max()); }
    // The deadline of reading, the read already waiting included.
    void read_expires_at(Clock::time_point deadline);
    // Ends the waiting operations with operation_aborted.
    void cancel();
    // Closes the socket; waiting operations end with operation_aborted.
    void close();

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = m_state](auto handler, const MutableBuffers& buffers) {
                if (!state->begin(state->read)) {
                    state->failLate(std::move(handler));
                    return;
                }
                state->socket.async_read_some(
                    buffers, Completion<std::decay_t<decltype(handler)>>{state, &State::read,
                                                                         std::move(handler)});
            },
            token, buffers);
    }

    // Waits until the socket has input (or its end) without taking any, within the deadline of
    // reading.
    template <typename Token>
    auto async_wait_readable(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = m_state](auto handler) {
                if (!state->begin(state->read)) {
                    boost::asio::post(state->socket.get_executor(),
                                      [handler = std::move(handler)]() mutable {
                                          handler(boost::beast::error::timeout);
                                      });
                    return;
                }
                state->socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                         Completion<std::decay_t<decltype(handler)>>{
                                             state, &State::read, std::move(handler)});
            },
            token);
    }

    // What the socket holds or takes now, without waiting: would_block when nothing. For a TLS
    // stream's reading without a wait (no deadline applies).
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        if (!m_state->socket.non_blocking()) {
            m_state->socket.non_blocking(true, ec);
        }
        return ec ? 0 : m_state->socket.read_some(buffers, ec);
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        if (!m_state->socket.non_blocking()) {
            m_state->socket.non_blocking(true, ec);
        }
        return ec ? 0 : m_state->socket.write_some(buffers, ec);
    }

    // Connects to the first of the endpoints that accepts, within the deadline of writing.
    template <typename Endpoints, typename Token>
    auto async_connect(const Endpoints& endpoints, Token&& token) {
        using Endpoint = typename Endpoints::endpoint_type;
        return boost::asio::async_initiate<Token, void(boost::system::error_code, Endpoint)>(
            [state = m_state](auto handler, const Endpoints& endpoints) {
                if (!state->begin(state->write)) {
                    boost::asio::post(state->socket.get_executor(),
                                      [handler = std::move(handler)]() mutable {
                                          handler(boost::beast::error::timeout, Endpoint());
                                      });
                    return;
                }
                boost::asio::async_connect(state->socket, endpoints,
                                           Completion<std::decay_t<decltype(handler)>>{
                                               state, &State::write, std::move(handler)});
            },
            token, endpoints);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = m_state](auto handler, const ConstBuffers& buffers) {
                if (!state->begin(state->write)) {
                    state->failLate(std::move(handler));
                    return;
                }
                // asio writes what the socket takes at once inside this call, and completes
                // through the I/O context: never inside the call, where Beast's and asio's
                // writing operations would go on from their own initiation, one frame deeper
                // for every part a peer's answer is cut into.
                state->socket.async_write_some(
                    buffers, Completion<std::decay_t<decltype(handler)>>{state, &State::write,
                                                                         std::move(handler)});
            },
            token, buffers);
    }

    // Implementation, public for asio's handler traits below.
    struct Direction {
        Clock::time_point deadline = Clock::time_point::max();
        bool pending = false;
        bool timedOut = false;
    };

    // Shared with the operations under way, which may complete after the socket object has
    // gone (a cancelled wait) and then touch nothing but this.
    struct State : std::enable_shared_from_this<State> {
        explicit State(boost::asio::ip::tcp::socket s);
        // Starts an operation of `direction`; false when its deadline has passed already.
        bool begin(Direction& direction);
        void arm(Clock::time_point deadline);
        void onWatchdog(const boost::system::error_code& ec);
        template <typename Handler>
        void failLate(Handler handler) {
            boost::asio::post(socket.get_executor(), [handler = std::move(handler)]() mutable {
                handler(boost::beast::error::timeout, std::size_t(0));
            });
        }

        boost::asio::ip::tcp::socket socket;
        boost::asio::steady_timer watchdog;
        Clock::time_point armedFor = Clock::time_point::max();  // max: not armed
        Direction read;
        Direction write;
    };

    template <typename Handler>
    struct Completion {
        std::shared_ptr<State> state;
        Direction State::*direction;
        Handler handler;

        template <typename... Result>
        void operator()(boost::system::error_code ec, Result&&... result) {
            Direction& d = (*state).*direction;
            d.pending = false;
            if (ec && d.timedOut) {
                ec = boost::beast::error::timeout;
            }
            handler(ec, std::forward<Result>(result)...);
        }
    };

private:
    std::shared_ptr<State> m_state;
};

namespace boost::asio {

template <typename Handler, typename Executor>
struct associated_executor<ProxySocket::Completion<Handler>, Executor> {
    using type = associated_executor_t<Handler, Executor>;
    static type get(const ProxySocket::Completion<Handler>& c,
                    const Executor& executor = Executor()) noexcept {
        return associated_executor<Handler, Executor>::get(c.handler, executor);
    }
};

template <typename Handler, typename Allocator>
struct associated_allocator<ProxySocket::Completion<Handler>, Allocator> {
    using type = associated_allocator_t<Handler, Allocator>;
    static type get(const ProxySocket::Completion<Handler>& c,
                    const Allocator& allocator = Allocator()) noexcept {
        return associated_allocator<Handler, Allocator>::get(c.handler, allocator);
    }
};

}  // namespace boost::asio
