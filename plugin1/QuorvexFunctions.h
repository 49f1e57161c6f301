// plugin1::QuorvexFunctions: the task that a page method queues in callback mode. It runs on the
// plug-in instance's worker, calls the implementation's member with its copies of the page's
// arguments and answers through the page's callbacks on the browser thread: the success callback
// with [result] (or no argument), the error callback with [code, text].
#pragma once

#include "Exception.h"

#include "fb1/InvokeAsync.h"
#include "bad_variant_cast.h"
#include "script_error.h"
#include "variant.h"

#include <exception>
#include <functional>
#include <type_traits>

namespace plugin1 {

// The codes the error callback receives for failures outside the core's family: a page value
// that does not convert (the page's BAD_PARAMS), and any other failure.
constexpr int kBadParamsCode = 2;
constexpr int kOtherFailureCode = 1;

// Result type of an implementation member.
template <typename Member>
struct MemberResult;
template <typename C, typename R, typename... Args>
struct MemberResult<R (C::*)(Args...)> {
    using type = R;
};

namespace QuorvexFunctions {

inline void answerError(const FB::JSObjectPtr& error, int code, const char* text) {
    if (error) {
        FB1::InvokeAsync(error, FB::VariantList{FB::variant(code), FB::variant(text)});
    }
}

// The task of one page method: `Member` of `Impl` with the page's arguments `Args`.
template <typename Impl, auto Member, typename... Args>
void run(Impl* impl, const Args&... args, const FB::JSObjectPtr& success,
         const FB::JSObjectPtr& error) {
    using R = typename MemberResult<decltype(Member)>::type;
    try {
        if (!success) {
            throw FB::invalid_arguments("Invalid Arguments");
        }
        if constexpr (std::is_void_v<R>) {
            std::invoke(Member, impl, args...);
            FB1::InvokeAsync(success, FB::VariantList());
        } else {
            FB1::InvokeAsync(success,
                             FB::VariantList{FB::variant(std::invoke(Member, impl, args...))});
        }
    } catch (const Exception& e) {
        answerError(error, e.errorCode(), e.what());
    } catch (const FB::bad_variant_cast& e) {
        answerError(error, kBadParamsCode, e.what());
    } catch (const std::exception& e) {
        answerError(error, kOtherFailureCode, e.what());
    }
}

}  // namespace QuorvexFunctions
}  // namespace plugin1
