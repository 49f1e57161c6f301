// The checked reading of integers from JSON numbers read with tv::parseJson: what each integer
// type takes and what it refuses, at the edges of its range and for fractions and exponents
// written out exactly, with the errors the readers rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tv/json_integer.h"
#include "tv/json_parse.h"

namespace {

using nlohmann::json;

// "ok:<value>", "range" (out_of_range) or "type" (type_error) for the JSON text read as T.
template <typename T>
std::string outcome(const std::string& text, T lowest = std::numeric_limits<T>::min(),
                    T highest = std::numeric_limits<T>::max()) {
    try {
        return "ok:" + std::to_string(tv::jsonInteger<T>(tv::parseJson(text), lowest, highest));
    } catch (const json::out_of_range& e) {
        EXPECT_EQ(e.id, 406);
        return "range";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        return "type";
    }
}

TEST(JsonInteger, Int) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"0", "ok:0"},
        {"-7", "ok:-7"},
        {"2147483647", "ok:2147483647"},
        {"-2147483648", "ok:-2147483648"},
        {"2147483648", "range"},
        {"-2147483649", "range"},
        {"18446744073709551615", "range"},
        {"2.0", "ok:2"},
        {"1e2", "ok:100"},
        {"-0.0", "ok:0"},
        {"2147483647.0", "ok:2147483647"},
        {"2147483648.0", "range"},
        {"-2147483648.0", "ok:-2147483648"},
        {"-2147483649.0", "range"},
        {"2.5", "range"},
        {"-0.5", "range"},
        {"1e300", "range"},
        {"-1e300", "range"},
        {"1e-300", "range"},
        {"true", "type"},
        {"\"1\"", "type"},
        {"null", "type"},
        {"[1]", "type"},
        {"{}", "type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<int>(c.text), c.expected) << c.text;
    }
}

TEST(JsonInteger, WideAndUnsignedTypes) {
    EXPECT_EQ(outcome<uint64_t>("18446744073709551615"), "ok:18446744073709551615");
    EXPECT_EQ(outcome<uint64_t>("-1"), "range");
    EXPECT_EQ(outcome<uint64_t>("18446744073709549568.0"), "ok:18446744073709549568");
    EXPECT_EQ(outcome<uint64_t>("18446744073709551616.0"), "range");
    EXPECT_EQ(outcome<int64_t>("9223372036854775807"), "ok:9223372036854775807");
    EXPECT_EQ(outcome<int64_t>("9223372036854775808"), "range");
    EXPECT_EQ(outcome<int64_t>("-9223372036854775808"), "ok:-9223372036854775808");
    EXPECT_EQ(outcome<int64_t>("-9223372036854775808.0"), "ok:-9223372036854775808");
    EXPECT_EQ(outcome<int64_t>("9223372036854775808.0"), "range");
    EXPECT_EQ(outcome<unsigned char>("255"), "ok:255");
    EXPECT_EQ(outcome<unsigned char>("256"), "range");
    EXPECT_EQ(outcome<unsigned long>("1e300"), "range");
}

// A literal with a fraction or an exponent is taken only when it is exactly an integer, whatever
// a double would round it to.
TEST(JsonInteger, LiteralsWithAFractionOrExponentAreExactOrRefused) {
    const struct {
        const char* text;
        const char* asInt64;
        const char* asUint64;
    } cases[] = {
        {"1.0000000000000000001", "range", "range"},
        {"0.99999999999999999999", "range", "range"},
        {"9007199254740993.0", "ok:9007199254740993", "ok:9007199254740993"},
        {"9007199254740993e0", "ok:9007199254740993", "ok:9007199254740993"},
        {"-9007199254740993.0", "ok:-9007199254740993", "range"},
        {"900719925474099.3e1", "ok:9007199254740993", "ok:9007199254740993"},
        {"90071992547409930e-1", "ok:9007199254740993", "ok:9007199254740993"},
        {"90071992547409931e-1", "range", "range"},
        {"9223372036854775807.0", "ok:9223372036854775807", "ok:9223372036854775807"},
        {"9223372036854775808.0", "range", "ok:9223372036854775808"},
        {"-9223372036854775808.0", "ok:-9223372036854775808", "range"},
        {"-9223372036854775809.0", "range", "range"},
        {"18446744073709551615.0", "range", "ok:18446744073709551615"},
        {"18446744073709551616.0", "range", "range"},
        {"1e19", "range", "ok:10000000000000000000"},
        {"1e20", "range", "range"},
        {"18446744073709551616", "range", "range"},
        {"0.00000000000000000000000000001e29", "ok:1", "ok:1"},
        {"1.5E+1", "ok:15", "ok:15"},
        {"100e-2", "ok:1", "ok:1"},
        {"101e-2", "range", "range"},
        {"0e999999999999999999999", "ok:0", "ok:0"},
        {"-0.000e-7", "ok:0", "ok:0"},
        {"1e999999999999999999999", "range", "range"},
        {"1e-999999999999999999999", "range", "range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<int64_t>(c.text), c.asInt64) << c.text;
        EXPECT_EQ(outcome<uint64_t>(c.text), c.asUint64) << c.text;
    }
    // A double built in code may be a rounded literal too: never taken.
    EXPECT_THROW(tv::jsonInteger<int>(json(2.0)), json::out_of_range);
}

// Everything but those numbers reads as json::parse reads it, and a fraction is kept as it is.
TEST(JsonParse, ReadsAsTheLibraryDoes) {
    const char* text =
        R"({"a": [1, -2, 2.5, -0.125, true, null, "x\u00e9"], "b": {"c": 1e-3}, "d": 18446744073709551615})";
    EXPECT_EQ(tv::parseJson(std::string(text)), json::parse(text));
    EXPECT_EQ(tv::parseJson(std::string("[2.0, -1e2]")), json::parse("[2, -100]"));
    EXPECT_THROW(tv::parseJson(std::string("[1] x")), json::parse_error);
    EXPECT_THROW(tv::parseJson(std::string("")), json::parse_error);
}

// A long token (a number, a string) is cut in the error's text; a short one is shown whole.
TEST(JsonParse, ErrorsShowOnlyTheStartOfALongToken) {
    const std::string digits(100000, '7');
    const auto textOf = [](const std::string& text) -> std::string {
        try {
            tv::parseJson(text);
        } catch (const json::exception& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(textOf(digits), "[json.exception.out_of_range.406] number overflow parsing '" +
                                  digits.substr(0, 32) + "...'");
    EXPECT_EQ(textOf("[\"" + digits + "\x01\"]"),
              "[json.exception.parse_error.101] parse error at byte 100003: syntax error while "
              "parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
              "\\u0001; last read: '\"" +
                  digits.substr(0, 31) + "...'");
    EXPECT_EQ(textOf("1e400"), "[json.exception.out_of_range.406] number overflow parsing '1e400'");
    EXPECT_EQ(textOf("[1,]"),
              "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
              "while parsing value - unexpected ']'; expected '[', '{', or a literal");
}

TEST(JsonInteger, Bounds) {
    EXPECT_EQ(outcome<int>("2", 0, 2), "ok:2");
    EXPECT_EQ(outcome<int>("3", 0, 2), "range");
    EXPECT_EQ(outcome<int>("-1", 0, 2), "range");
    EXPECT_EQ(outcome<int>("3.0", 0, 2), "range");
    EXPECT_EQ(outcome<unsigned long>("0", 1, 10), "range");
    EXPECT_EQ(outcome<unsigned long>("10", 1, 10), "ok:10");
    EXPECT_EQ(outcome<int>("-5", -10, -1), "ok:-5");
    EXPECT_EQ(outcome<int>("5", -10, -1), "range");
}

TEST(JsonInteger, TheErrorNamesTheRangeAndTheValue) {
    try {
        tv::jsonInteger<int>(tv::parseJson(std::string("1e300")), 0, 2);
        FAIL() << "accepted";
    } catch (const json::out_of_range& e) {
        EXPECT_STREQ(e.what(),
                     "[json.exception.out_of_range.406] number must be an integer from 0 to 2, "
                     "but is 1e+300");
    }
}

}  // namespace
