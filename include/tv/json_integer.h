// The one checked reading of an integer from a JSON number, for every reader of JSON that comes
// from outside (native-messaging messages, the software token's files, the security-products
// list, page requests). nlohmann::json's get<int> converts any number: 2.5 becomes 2, and a
// double beyond the type's range is undefined behaviour.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace tv {
namespace json_integer_detail {

// a <= b for integers of any two types, free of the usual conversions' sign surprises.
template <typename A, typename B>
constexpr bool lessEqual(A a, B b) {
    if constexpr (std::is_signed_v<A> == std::is_signed_v<B>) {
        return a <= b;
    } else if constexpr (std::is_signed_v<A>) {
        return a < 0 || static_cast<std::make_unsigned_t<A>>(a) <= b;
    } else {
        return b >= 0 && a <= static_cast<std::make_unsigned_t<B>>(b);
    }
}

constexpr double twoToThe(int bits) {
    double result = 1.0;
    for (int i = 0; i < bits; ++i) {
        result *= 2.0;
    }
    return result;
}

}  // namespace json_integer_detail

// The value as a T from lowest to highest. A value that is no number (a boolean, a string, null)
// raises nlohmann::json::type_error 302, as get<T> does; a number that is not a whole number of
// that range (2.5, 1e300, -1 for an unsigned type) raises nlohmann::json::out_of_range 406. A
// whole number written as a fraction (2.0, 1e2) is that integer.
template <typename T>
T jsonInteger(const nlohmann::json& value, T lowest = std::numeric_limits<T>::min(),
              T highest = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer type");
    using json_integer_detail::lessEqual;
    if (!value.is_number()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (lessEqual(lowest, n) && lessEqual(n, highest)) {
            return static_cast<T>(n);
        }
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (lessEqual(lowest, n) && lessEqual(n, highest)) {
            return static_cast<T>(n);
        }
    } else {
        // Only a whole double inside T's range may be converted: T's bounds are powers of two
        // (less one), so the test is exact.
        const double d = value.get<double>();
        constexpr double kEnd = json_integer_detail::twoToThe(std::numeric_limits<T>::digits);
        constexpr double kStart = std::is_signed_v<T> ? -kEnd : 0.0;
        if (std::trunc(d) == d && d >= kStart && d < kEnd) {
            const auto n = static_cast<T>(d);
            if (n >= lowest && n <= highest) {
                return n;
            }
        }
    }
    throw nlohmann::json::out_of_range::create(
        406,
        "number must be an integer from " + std::to_string(lowest) + " to " +
            std::to_string(highest) + ", but is " + value.dump(),
        &value);
}

}  // namespace tv
