// The method wrapper: turns a member function of a scriptable object into a CallMethodFunctor
// that checks and converts the page's arguments and hands back a promise of a variant.
// Positions 1..N are taken in order; the first failure ends the call with invalid_arguments:
//  - reaching position N with more than N arguments: "Too many arguments, expected N."
//  - a missing argument that is not a boost::optional: "Error: Argument i is not optional."
//  - a value that does not convert:
//    "Invalid argument conversion from <type> to <type> at index i"
#pragma once

#include "Deferred.h"
#include "JSObject.h"
#include "script_error.h"
#include "variant.h"

#include <boost/optional.hpp>

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace FB {

using CallMethodFunctor = std::function<Promise<variant>(const VariantList&)>;

namespace detail {

// Converts one page value to a declared argument type. Containers may be given as page objects
// and arrays: the wrapper runs on the browser thread and reads them there.
template <typename T>
struct ArgConverter {
    static T convert(const variant& value) { return value.convert_cast<T>(); }
    static std::string name() { return variant::typeNameOf<T>(); }
};

template <>
struct ArgConverter<VariantMap> {
    static VariantMap convert(const variant& value) {
        if (value.is_of_type<JSObjectPtr>() && value.cast<JSObjectPtr>() &&
            !value.cast<JSObjectPtr>()->isArray()) {
            return value.cast<JSObjectPtr>()->readProperties();
        }
        return value.convert_cast<VariantMap>();
    }
    static std::string name() { return variant::typeNameOf<VariantMap>(); }
};

template <>
struct ArgConverter<VariantList> {
    static VariantList convert(const variant& value) {
        if (value.is_of_type<JSObjectPtr>()) {
            const JSObjectPtr& object = value.cast<JSObjectPtr>();
            if (!object) {
                return VariantList();
            }
            if (object->isArray()) {
                return object->readElements();
            }
        }
        return value.convert_cast<VariantList>();
    }
    static std::string name() { return variant::typeNameOf<VariantList>(); }
};

template <>
struct ArgConverter<StringList> {
    static StringList convert(const variant& value) {
        if (value.is_of_type<JSObjectPtr>()) {
            return variant(ArgConverter<VariantList>::convert(value)).convert_cast<StringList>();
        }
        return value.convert_cast<StringList>();
    }
    static std::string name() { return variant::typeNameOf<StringList>(); }
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<boost::optional<T>> : std::true_type {};

// An optional argument left out, or given as undefined or null, is empty.
template <typename T>
struct ArgConverter<boost::optional<T>> {
    static boost::optional<T> convert(const variant& value) {
        if (value.empty() || value.is_null()) {
            return boost::none;
        }
        return ArgConverter<T>::convert(value);
    }
    static std::string name() { return ArgConverter<T>::name(); }
};

template <typename T>
T convertArgumentValue(const variant& value, size_t position) {
    try {
        return ArgConverter<T>::convert(value);
    } catch (const bad_variant_cast&) {
        throw invalid_arguments("Invalid argument conversion from " + value.typeName() + " to " +
                                ArgConverter<T>::name() + " at index " + std::to_string(position));
    }
}

template <typename T>
T convertArgument(const VariantList& in, size_t position, size_t count) {
    if (position == count && in.size() > count) {
        throw invalid_arguments("Too many arguments, expected " + std::to_string(count) + ".");
    }
    if (in.size() < position) {
        if constexpr (IsOptional<T>::value) {
            return boost::none;
        } else {
            throw invalid_arguments("Error: Argument " + std::to_string(position) +
                                    " is not optional.");
        }
    }
    return convertArgumentValue<T>(in[position - 1], position);
}

template <typename... Args, size_t... I>
std::tuple<Args...> convertArguments(const VariantList& in, std::index_sequence<I...>) {
    if (sizeof...(Args) == 0 && !in.empty()) {
        throw invalid_arguments("Too many arguments, expected 0.");
    }
    // Braced initialisation evaluates the positions in order, left to right.
    return std::tuple<Args...>{convertArgument<Args>(in, I + 1, sizeof...(Args))...};
}

template <typename R>
Promise<variant> toVariantPromise(R result) {
    if constexpr (IsPromise<R>::value) {
        using Inner = typename IsPromise<R>::Inner;
        if constexpr (std::is_void_v<Inner>) {
            return result.then([]() { return variant(); });
        } else {
            return result.then([](const Inner& value) { return variant(value); });
        }
    } else {
        return Promise<variant>::resolved(variant(std::move(result)));
    }
}

template <typename R, typename Call, typename... Args>
CallMethodFunctor wrap(Call call) {
    return [call](const VariantList& in) -> Promise<variant> {
        auto args = convertArguments<std::decay_t<Args>...>(in, std::index_sequence_for<Args...>{});
        if constexpr (std::is_void_v<R>) {
            std::apply(call, std::move(args));
            return Promise<variant>::resolved(variant());
        } else {
            return toVariantPromise<R>(std::apply(call, std::move(args)));
        }
    };
}

}  // namespace detail

template <typename O, typename C, typename R, typename... Args>
CallMethodFunctor make_method(O* object, R (C::*member)(Args...)) {
    return detail::wrap<R, std::function<R(std::decay_t<Args>...)>, Args...>(
        [object, member](std::decay_t<Args>... args) -> R {
            return (object->*member)(std::move(args)...);
        });
}

// Converts one page value as the wrapper converts the argument at `position` (from 1), with the
// same invalid_arguments error.
template <typename T>
T convertArgumentAt(const variant& value, size_t position) {
    return detail::convertArgumentValue<T>(value, position);
}

// The same wrapper around a function whose argument types declare the page's arguments.
template <typename R, typename... Args>
CallMethodFunctor make_function_method(std::function<R(Args...)> function) {
    return detail::wrap<R, std::function<R(Args...)>, Args...>(std::move(function));
}

template <typename O, typename C, typename R, typename... Args>
CallMethodFunctor make_method(O* object, R (C::*member)(Args...) const) {
    return detail::wrap<R, std::function<R(std::decay_t<Args>...)>, Args...>(
        [object, member](std::decay_t<Args>... args) -> R {
            return (object->*member)(std::move(args)...);
        });
}

}  // namespace FB
