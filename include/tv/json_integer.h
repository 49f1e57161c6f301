// The one checked reading of an integer from a JSON number, for every reader of JSON that comes
// from outside (native-messaging messages, the software token's files, the security-products
// list, page requests), over values read with tv::parseJson (tv/json_parse.h). nlohmann::json's
// get<int> converts any number: 2.5 becomes 2, and a double beyond the type's range is undefined
// behaviour.
#pragma once

#include <nlohmann/json.hpp>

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

}  // namespace json_integer_detail

// The value as a T from lowest to highest. A value that is no number (a boolean, a string, null)
// raises nlohmann::json::type_error 302, as get<T> does; a number that is not an integer of that
// range (-1 for an unsigned type, 2^64) raises nlohmann::json::out_of_range 406, and so does every
// double: a double may be a rounded literal (1.0000000000000000001 is 1.0). tv::parseJson reads a
// literal that is exactly an integer (2.0, 1e2) as that integer, so only a fraction (2.5) or a
// number beyond 64 bits (1e300) is left a double.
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
    }
    throw nlohmann::json::out_of_range::create(
        406,
        "number must be an integer from " + std::to_string(lowest) + " to " +
            std::to_string(highest) + ", but is " + value.dump(),
        &value);
}

}  // namespace tv
