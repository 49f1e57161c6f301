// The one guard at C boundaries (OpenSSL callbacks, exported C functions): runs the body and turns
// an exception into an error on the calling library's own error code plus the boundary's failure
// value. Never swallows one. Used by the GOST engine and the token access library.
#pragma once

#include <openssl/err.h>

#include <new>
#include <type_traits>
#include <utility>

namespace tv {

// `raise(reason)` pushes one error of the calling library with an OpenSSL general reason:
// ERR_R_MALLOC_FAILURE for an allocation failure, ERR_R_INTERNAL_ERROR for anything else.
template <typename Result, typename Raise, typename Body>
Result guardCBoundary(Result failure, Raise&& raise, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        raise(ERR_R_MALLOC_FAILURE);
    } catch (...) {
        raise(ERR_R_INTERNAL_ERROR);
    }
    return failure;
}

// The same for a boundary without a result (cleanup callbacks).
template <typename Raise, typename Body>
void guardCBoundaryVoid(Raise&& raise, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        raise(ERR_R_MALLOC_FAILURE);
    } catch (...) {
        raise(ERR_R_INTERNAL_ERROR);
    }
}

// Fn as a callback-table entry: Guarded<fn, failure, raise>::call runs fn inside the guard, failing
// with `failure` and raising through `raise` (a `void(int)` function).
template <auto Fn, auto Failure, auto Raise>
struct Guarded;

template <typename Result, typename... Args, Result (*Fn)(Args...), auto Failure, auto Raise>
struct Guarded<Fn, Failure, Raise> {
    static Result call(Args... args) noexcept {
        if constexpr (std::is_void_v<Result>) {
            guardCBoundaryVoid(Raise, [&] { Fn(args...); });
        } else {
            return guardCBoundary(static_cast<Result>(Failure), Raise, [&] { return Fn(args...); });
        }
    }
};

}  // namespace tv
