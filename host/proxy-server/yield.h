// The completion token that turns an asynchronous network operation into a call that suspends only
// the calling fiber until the operation completes. Used by the proxy server, the connection handler
// and the response relay, all on the proxy's server thread.
//   auto n = stream.async_read_some(buf, yield);      // raises boost::system::system_error
//   auto n = stream.async_read_some(buf, yield[ec]);  // leaves the error in ec
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/fiber/context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <type_traits>
#include <utility>

struct Yield {
    boost::system::error_code* errorTarget = nullptr;

    Yield operator[](boost::system::error_code& ec) const { return Yield{&ec}; }
};

inline constexpr Yield yield{};

// Where an operation's outcome meets the fiber that waits for it: lives on that fiber's stack
// for the length of the wait, so a wait allocates nothing of its own. The completion handler runs
// on the same thread (inside the scheduler's wait), stores the outcome and makes the fiber ready.
template <typename T>
struct YieldState {
    boost::system::error_code ec;
    std::optional<T> value;
    bool done = false;
    boost::fibers::context* waiter = nullptr;

    void complete() {
        done = true;
        if (waiter != nullptr) {
            boost::fibers::context::active()->schedule(waiter);
        }
    }

    // The operation's handler went without being called: an exception left a completion handler
    // of the operation (the scheduler logs it), and the operation is over. The wait ends with an
    // error; a result that has no empty value (a socket) is raised even with an error target.
    void abandon() {
        ec = boost::system::errc::make_error_code(boost::system::errc::state_not_recoverable);
        if constexpr (std::is_default_constructible_v<T>) {
            value.emplace();
        }
        complete();
    }

    // Suspends the calling fiber until complete() has run; then the stored error goes to the
    // token's target, or is raised as a system_error when there is none.
    void wait(boost::system::error_code* errorTarget) {
        if (!done) {
            waiter = boost::fibers::context::active();
            waiter->suspend();
        }
        if (errorTarget != nullptr && value) {
            *errorTarget = ec;
        } else if (ec) {
            throw boost::system::system_error(ec);
        }
    }
};

struct YieldNothing {};

// What both completion handlers share: the outcome goes to the waiting fiber exactly once. Move-
// only, so one object stands for the operation's completion: destroyed without having been called,
// it ends the wait with an error instead of leaving the fiber suspended for good.
template <typename Value>
class YieldHandlerBase {
public:
    explicit YieldHandlerBase(const Yield& token) : m_errorTarget(token.errorTarget) {}
    YieldHandlerBase(YieldHandlerBase&& other) noexcept
        : m_errorTarget(other.m_errorTarget), m_state(std::exchange(other.m_state, nullptr)) {}
    YieldHandlerBase& operator=(YieldHandlerBase&&) = delete;
    ~YieldHandlerBase() {
        if (m_state != nullptr) {
            m_state->abandon();
        }
    }

    boost::system::error_code* errorTarget() const { return m_errorTarget; }
    void bind(YieldState<Value>* state) { m_state = state; }

protected:
    // The state to complete, taken so that nothing completes it again.
    YieldState<Value>* take() { return std::exchange(m_state, nullptr); }

private:
    boost::system::error_code* m_errorTarget;
    YieldState<Value>* m_state = nullptr;
};

template <typename T>
class YieldHandler : public YieldHandlerBase<T> {
public:
    using YieldHandlerBase<T>::YieldHandlerBase;

    void operator()(boost::system::error_code ec, T value) {
        YieldState<T>* const state = this->take();
        state->ec = ec;
        state->value.emplace(std::move(value));
        state->complete();
    }
};

template <>
class YieldHandler<void> : public YieldHandlerBase<YieldNothing> {
public:
    using YieldHandlerBase<YieldNothing>::YieldHandlerBase;

    void operator()(boost::system::error_code ec) {
        YieldState<YieldNothing>* const state = take();
        state->ec = ec;
        state->value.emplace();
        state->complete();
    }
};

namespace boost::asio {

template <typename T>
class async_result<Yield, void(boost::system::error_code, T)> {
public:
    using completion_handler_type = YieldHandler<T>;
    using return_type = T;

    explicit async_result(completion_handler_type& handler) : m_errorTarget(handler.errorTarget()) {
        handler.bind(&m_state);
    }
    async_result(const async_result&) = delete;
    async_result& operator=(const async_result&) = delete;

    // With an error target a failed operation still returns its partial result.
    return_type get() {
        m_state.wait(m_errorTarget);
        return std::move(*m_state.value);
    }

private:
    boost::system::error_code* m_errorTarget;
    YieldState<T> m_state;
};

template <>
class async_result<Yield, void(boost::system::error_code)> {
public:
    using completion_handler_type = YieldHandler<void>;
    using return_type = void;

    explicit async_result(completion_handler_type& handler) : m_errorTarget(handler.errorTarget()) {
        handler.bind(&m_state);
    }
    async_result(const async_result&) = delete;
    async_result& operator=(const async_result&) = delete;

    void get() { m_state.wait(m_errorTarget); }

private:
    boost::system::error_code* m_errorTarget;
    YieldState<YieldNothing> m_state;
};

}  // namespace boost::asio
