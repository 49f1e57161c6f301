// The completion token that turns an asynchronous network operation into a call that suspends only
// the calling fiber until the operation completes. Used by the proxy server, the connection handler
// and the response relay, all on the proxy's server thread.
//   auto n = stream.async_read_some(buf, yield);      // raises boost::system::system_error
//   auto n = stream.async_read_some(buf, yield[ec]);  // leaves the error in ec
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/fiber/future.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

struct Yield {
    boost::system::error_code* errorTarget = nullptr;

    Yield operator[](boost::system::error_code& ec) const { return Yield{&ec}; }
};

inline constexpr Yield yield{};

// Fulfils the waiting fiber's promise once: with the value (and the error stored in the target),
// or with a system_error when the operation failed and no target was given.
template <typename T>
class YieldHandler {
public:
    explicit YieldHandler(const Yield& token) : m_errorTarget(token.errorTarget) {}

    void operator()(boost::system::error_code ec, T value) {
        if (!ec || m_errorTarget != nullptr) {
            if (m_errorTarget != nullptr) {
                *m_errorTarget = ec;
            }
            m_promise.set_value(std::move(value));
        } else {
            m_promise.set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
        }
    }

    boost::fibers::future<T> future() { return m_promise.get_future(); }

private:
    boost::system::error_code* m_errorTarget;
    boost::fibers::promise<T> m_promise;
};

template <>
class YieldHandler<void> {
public:
    explicit YieldHandler(const Yield& token) : m_errorTarget(token.errorTarget) {}

    void operator()(boost::system::error_code ec) {
        if (!ec || m_errorTarget != nullptr) {
            if (m_errorTarget != nullptr) {
                *m_errorTarget = ec;
            }
            m_promise.set_value();
        } else {
            m_promise.set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
        }
    }

    boost::fibers::future<void> future() { return m_promise.get_future(); }

private:
    boost::system::error_code* m_errorTarget;
    boost::fibers::promise<void> m_promise;
};

namespace boost::asio {

template <typename T>
class async_result<Yield, void(boost::system::error_code, T)> {
public:
    using completion_handler_type = YieldHandler<T>;
    using return_type = T;

    explicit async_result(completion_handler_type& handler) : m_future(handler.future()) {}
    return_type get() { return m_future.get(); }

private:
    boost::fibers::future<T> m_future;
};

template <>
class async_result<Yield, void(boost::system::error_code)> {
public:
    using completion_handler_type = YieldHandler<void>;
    using return_type = void;

    explicit async_result(completion_handler_type& handler) : m_future(handler.future()) {}
    void get() { m_future.get(); }

private:
    boost::fibers::future<void> m_future;
};

}  // namespace boost::asio
