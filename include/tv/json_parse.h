// The one parse of JSON text from outside, for every reader that takes integers from it with
// tv::jsonInteger (native-messaging frames, the software token's files, the security-products
// list, the certificate filter). nlohmann's strict parser with two changes: a number written with
// a fraction or an exponent that is exactly an integer (2.0, 1e2, 9007199254740993.0) is read as
// that integer, digit for digit, never through a double; and an error's text shows only the first
// bytes of a long token (a megabyte-long number), never the whole of it.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tv {
namespace json_parse_detail {

// How much of a token an error's text shows.
constexpr std::size_t kShownTokenBytes = 32;

struct WholeNumber {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// The integer a JSON number literal is exactly, if it has one that an int64 (when negative) or a
// uint64 holds; none for a fraction (1.0000000000000000001, 1e-1) or a larger integer.
inline std::optional<WholeNumber> wholeNumber(const std::string& text) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t at = 0;
    WholeNumber number;
    number.negative = at < text.size() && text[at] == '-';
    at += number.negative ? 1 : 0;
    // The digits of the integer part and of the fraction, read as one run; the value is that
    // run * 10^exponent.
    const std::size_t wholeStart = at;
    for (; at < text.size() && isDigit(text[at]); ++at) {
    }
    const std::size_t wholeLength = at - wholeStart;
    std::size_t fractionStart = at;
    long long exponent = 0;
    if (at < text.size() && text[at] == '.') {
        fractionStart = ++at;
        for (; at < text.size() && isDigit(text[at]); ++at) {
            --exponent;
        }
    }
    const std::size_t runLength = wholeLength + static_cast<std::size_t>(-exponent);
    const auto digitAt = [&](std::size_t i) {
        return text[i < wholeLength ? wholeStart + i : fractionStart + (i - wholeLength)];
    };
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool below = at < text.size() && text[at] == '-';
        at += at < text.size() && (text[at] == '-' || text[at] == '+') ? 1 : 0;
        // Held far below overflow: an exponent this large already leaves 64 bits either way.
        constexpr long long kExponentCap = 1000000000000LL;
        long long written = 0;
        for (; at < text.size() && isDigit(text[at]); ++at) {
            written = std::min(written * 10 + (text[at] - '0'), kExponentCap);
        }
        exponent += below ? -written : written;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    std::size_t first = 0;
    while (first < runLength && digitAt(first) == '0') {
        ++first;
    }
    if (first == runLength) {
        return WholeNumber{};  // zero, -0.0 too
    }
    std::size_t last = runLength - 1;
    while (digitAt(last) == '0') {
        --last;
    }
    exponent += static_cast<long long>(runLength - 1 - last);
    if (exponent < 0 || static_cast<long long>(last - first + 1) + exponent > 20) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = first; i <= last; ++i) {
        const auto digit = static_cast<std::uint64_t>(digitAt(i) - '0');
        if (number.magnitude > (kMax - digit) / 10) {
            return std::nullopt;
        }
        number.magnitude = number.magnitude * 10 + digit;
    }
    for (long long i = 0; i < exponent; ++i) {
        if (number.magnitude > kMax / 10) {
            return std::nullopt;
        }
        number.magnitude *= 10;
    }
    if (number.negative && number.magnitude > std::uint64_t{1} << 63) {
        return std::nullopt;
    }
    return number;
}

// The error's own words (after "[json.exception.NAME.ID] " and, for a parse error, after its
// place) with the token cut to its first bytes.
inline std::string cutText(const std::string& what, const std::string& token, bool afterPlace) {
    std::string text = what;
    const std::size_t at = text.find(token);
    if (at != std::string::npos) {
        text.replace(at, token.size(), token.substr(0, kShownTokenBytes) + "...");
    }
    std::size_t start = text.find("] ");
    start = start == std::string::npos ? 0 : start + 2;
    if (afterPlace) {
        const std::size_t place = text.find(": ", start);
        start = place == std::string::npos ? start : place + 2;
    }
    return text.substr(start);
}

// SAX events passed on to nlohmann's own tree builder, with the two changes.
template <typename Builder>
class ExactIntegers {
public:
    using json = nlohmann::json;

    explicit ExactIntegers(Builder& builder) : m_builder(builder) {}

    bool null() { return m_builder.null(); }
    bool boolean(bool value) { return m_builder.boolean(value); }
    bool number_integer(json::number_integer_t value) { return m_builder.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return m_builder.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        if (const std::optional<WholeNumber> whole = wholeNumber(text)) {
            if (whole->negative) {
                // -(m - 1) - 1 stays inside int64 for m = 2^63.
                return m_builder.number_integer(-static_cast<std::int64_t>(whole->magnitude - 1) -
                                                1);
            }
            return m_builder.number_unsigned(whole->magnitude);
        }
        return m_builder.number_float(value, text);
    }
    bool string(json::string_t& value) { return m_builder.string(value); }
    bool binary(json::binary_t& value) { return m_builder.binary(value); }
    bool start_object(std::size_t size) { return m_builder.start_object(size); }
    bool key(json::string_t& value) { return m_builder.key(value); }
    bool end_object() { return m_builder.end_object(); }
    bool start_array(std::size_t size) { return m_builder.start_array(size); }
    bool end_array() { return m_builder.end_array(); }

    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        if (token.size() > kShownTokenBytes) {
            if constexpr (std::is_same_v<Exception, json::parse_error>) {
                throw json::parse_error::create(error.id, error.byte,
                                                cutText(error.what(), token, true), nullptr);
            } else if constexpr (std::is_same_v<Exception, json::out_of_range>) {
                throw json::out_of_range::create(error.id, cutText(error.what(), token, false),
                                                 nullptr);
            }
        }
        return m_builder.parse_error(position, token, error);
    }

private:
    Builder& m_builder;
};

}  // namespace json_parse_detail

// The value of the text (a string, an input stream, a pair of iterators' worth as nlohmann's
// parse takes them), strictly: one value and nothing after it. Failures raise nlohmann's
// exceptions as json::parse does; callback, when given, is called as json::parse calls it.
template <typename Input>
nlohmann::json parseJson(Input&& input, nlohmann::json::parser_callback_t callback = nullptr) {
    using json = nlohmann::json;
    json result;
    if (callback) {
        nlohmann::detail::json_sax_dom_callback_parser<json> builder(result, std::move(callback));
        json_parse_detail::ExactIntegers<decltype(builder)> events(builder);
        json::sax_parse(std::forward<Input>(input), &events);
        if (result.is_discarded()) {
            result = nullptr;
        }
    } else {
        nlohmann::detail::json_sax_dom_parser<json> builder(result);
        json_parse_detail::ExactIntegers<decltype(builder)> events(builder);
        json::sax_parse(std::forward<Input>(input), &events);
    }
    return result;
}

}  // namespace tv
