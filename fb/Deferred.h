// FB::Deferred and FB::Promise: a value or a failure that arrives later, on any thread.
// A Deferred settles its promise once; when the last copy of a still pending Deferred goes, the
// promise is rejected with "Deferred object destroyed: 1". Continuations attached to a settled
// promise run at once on the attaching thread, otherwise on the settling thread. An exception
// leaving a continuation rejects the promise that `then` returned and then leaves the call that
// ran the continuation (the settling call, or `then` itself).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace FB {

template <typename T>
class Promise;
template <typename T>
class Deferred;

namespace detail {

struct Unit {};
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <typename T>
struct IsPromise : std::false_type {};
template <typename T>
struct IsPromise<Promise<T>> : std::true_type {
    using Inner = T;
};

// The shared state of one promise. Callbacks run outside the lock; the value is written once
// under the lock and only read after that.
template <typename T>
class PromiseState {
public:
    using Value = Stored<T>;
    using Success = std::function<void(const Value&)>;
    using Failure = std::function<void(std::exception_ptr)>;

    bool resolve(Value value) {
        std::vector<Success> success;
        std::vector<Failure> failure;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_status != Status::pending) {
                return false;
            }
            m_value.emplace(std::move(value));
            m_status = Status::resolved;
            success.swap(m_success);
            failure.swap(m_failure);
        }
        runAll(success, *m_value);
        return true;
    }

    bool reject(std::exception_ptr error) {
        std::vector<Success> success;
        std::vector<Failure> failure;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_status != Status::pending) {
                return false;
            }
            m_error = std::move(error);
            m_status = Status::rejected;
            success.swap(m_success);
            failure.swap(m_failure);
        }
        runAll(failure, m_error);
        return true;
    }

    void attach(Success onSuccess, Failure onFailure) {
        std::unique_lock<std::mutex> lock(m_mutex);
        switch (m_status) {
            case Status::pending:
                m_success.push_back(std::move(onSuccess));
                m_failure.push_back(std::move(onFailure));
                return;
            case Status::resolved:
                lock.unlock();
                if (onSuccess) {
                    onSuccess(*m_value);
                }
                return;
            case Status::rejected:
                lock.unlock();
                if (onFailure) {
                    onFailure(m_error);
                }
                return;
        }
    }

    bool isPending() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_status == Status::pending;
    }

private:
    enum class Status { pending, resolved, rejected };

    // Runs every callback even when one throws; the first exception leaves afterwards.
    template <typename Callback, typename Arg>
    static void runAll(std::vector<Callback>& callbacks, const Arg& arg) {
        std::exception_ptr first;
        for (auto& callback : callbacks) {
            if (!callback) {
                continue;
            }
            try {
                callback(arg);
            } catch (...) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        }
        callbacks.clear();
        if (first) {
            std::rethrow_exception(first);
        }
    }

    mutable std::mutex m_mutex;
    Status m_status = Status::pending;
    std::optional<Value> m_value;
    std::exception_ptr m_error;
    std::vector<Success> m_success;
    std::vector<Failure> m_failure;
};

// Held by every copy of one Deferred; rejects a still pending state when the last copy goes.
template <typename T>
class DeferredOwner {
public:
    DeferredOwner() : m_state(std::make_shared<PromiseState<T>>()) {}
    DeferredOwner(const DeferredOwner&) = delete;
    DeferredOwner& operator=(const DeferredOwner&) = delete;
    ~DeferredOwner() {
        try {
            m_state->reject(
                std::make_exception_ptr(std::runtime_error("Deferred object destroyed: 1")));
        } catch (...) {
            // A failure callback threw while the deferred went away; nobody is left to tell.
        }
    }
    const std::shared_ptr<PromiseState<T>>& state() const { return m_state; }

private:
    std::shared_ptr<PromiseState<T>> m_state;
};

}  // namespace detail

template <typename T>
class Promise {
public:
    using Value = detail::Stored<T>;
    using FailureCallback = std::function<void(std::exception_ptr)>;

    // A promise without state: every use fails with "Promise invalid".
    Promise() = default;
    explicit Promise(std::shared_ptr<detail::PromiseState<T>> state) : m_state(std::move(state)) {}

    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    static Promise resolved(U value) {
        Deferred<T> deferred;
        deferred.resolve(std::move(value));
        return deferred.promise();
    }
    template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>>
    static Promise resolved() {
        Deferred<T> deferred;
        deferred.resolve();
        return deferred.promise();
    }
    static Promise rejected(std::exception_ptr error) {
        Deferred<T> deferred;
        deferred.reject(std::move(error));
        return deferred.promise();
    }

    bool valid() const { return static_cast<bool>(m_state); }
    bool isPending() const { return state().isPending(); }

    // Attaches a success continuation (taking the value, or nothing for Promise<void>) and an
    // optional failure callback. Returns the promise of the continuation's result; a
    // continuation that returns a promise is followed.
    template <typename F>
    auto then(F onSuccess, FailureCallback onFailure = nullptr) const {
        using Result = decltype(callWith(onSuccess, std::declval<const Value&>()));
        using Next = typename NextOf<Result>::type;
        Deferred<Next> next;
        auto success = [next, onSuccess](const Value& value) mutable {
            try {
                if constexpr (detail::IsPromise<Result>::value) {
                    Result inner = callWith(onSuccess, value);
                    inner.then([next](const auto&... v) mutable { next.resolve(v...); },
                               [next](std::exception_ptr e) mutable { next.reject(e); });
                } else if constexpr (std::is_void_v<Result>) {
                    callWith(onSuccess, value);
                    next.resolve();
                } else {
                    next.resolve(callWith(onSuccess, value));
                }
            } catch (...) {
                next.reject(std::current_exception());
                throw;
            }
        };
        auto failure = [next, onFailure](std::exception_ptr error) mutable {
            if (onFailure) {
                try {
                    onFailure(error);
                } catch (...) {
                    next.reject(std::current_exception());
                    throw;
                }
            }
            next.reject(error);
        };
        state().attach(std::move(success), std::move(failure));
        return next.promise();
    }

private:
    template <typename R>
    struct NextOf {
        using type = R;
    };
    template <typename R>
    struct NextOf<Promise<R>> {
        using type = R;
    };

    template <typename F>
    static decltype(auto) callWith(F& f, const Value& value) {
        if constexpr (std::is_void_v<T>) {
            (void)value;
            return f();
        } else {
            return f(value);
        }
    }

    detail::PromiseState<T>& state() const {
        if (!m_state) {
            throw std::runtime_error("Promise invalid");
        }
        return *m_state;
    }

    std::shared_ptr<detail::PromiseState<T>> m_state;
};

template <typename T>
class Deferred {
public:
    Deferred() : m_owner(std::make_shared<detail::DeferredOwner<T>>()) {}

    template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
    bool resolve(U value) const {
        return m_owner->state()->resolve(std::move(value));
    }
    template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>>
    bool resolve() const {
        return m_owner->state()->resolve(detail::Unit{});
    }
    bool reject(std::exception_ptr error) const {
        return m_owner->state()->reject(std::move(error));
    }
    template <typename E, typename = std::enable_if_t<std::is_base_of_v<std::exception, E>>>
    bool reject(const E& error) const {
        return reject(std::make_exception_ptr(error));
    }

    Promise<T> promise() const { return Promise<T>(m_owner->state()); }

private:
    std::shared_ptr<detail::DeferredOwner<T>> m_owner;
};

}  // namespace FB
