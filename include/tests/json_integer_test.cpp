// The checked reading of integers from JSON numbers: what each integer type takes and what it
// refuses, at the edges of its range and for fractions, with the errors the readers rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tv/json_integer.h"

namespace {

using nlohmann::json;

// "ok:<value>", "range" (out_of_range) or "type" (type_error) for the JSON text read as T.
template <typename T>
std::string outcome(const std::string& text, T lowest = std::numeric_limits<T>::min(),
                    T highest = std::numeric_limits<T>::max()) {
    try {
        return "ok:" + std::to_string(tv::jsonInteger<T>(json::parse(text), lowest, highest));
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
        tv::jsonInteger<int>(json::parse("1e300"), 0, 2);
        FAIL() << "accepted";
    } catch (const json::out_of_range& e) {
        EXPECT_STREQ(e.what(),
                     "[json.exception.out_of_range.406] number must be an integer from 0 to 2, "
                     "but is 1e+300");
    }
}

}  // namespace
