// Page values as JSON: what the page sends becomes page objects, arrays, functions and numbers
// as a browser hands them over; results go back as JSON; malformed or too deeply nested input is
// refused.
#include "entry/JsonValue.h"

#include "BrowserHost.h"
#include "JSObject.h"
#include "ScriptObject.h"
#include "fb1/JSFunction.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// parse records each function id it is asked for and returns a function with an empty body, so the
// tests can check which ids were requested.
class JsonValueTest : public ::testing::Test {
protected:
    FB::variant parse(const std::string& text) {
        return FB::entry::fromJson(FB::entry::parseJson(text), host, [this](uint64_t id) {
            functionIds.push_back(id);
            return FB1::ScriptFunction::make(host, nullptr);
        });
    }

    FB::BrowserHostPtr host = std::make_shared<FB::BrowserHost>();
    std::vector<uint64_t> functionIds;
};

TEST_F(JsonValueTest, PageValuesComeAsABrowserHandsThemOver) {
    // Integers within 32-bit signed range become int. 4294967295 and -3000000000 lie outside it
    // and become double. A $function key next to another key, or with a text id, stays a plain
    // object.
    const struct {
        const char* json;
        const char* typeName;
    } cases[] = {
        {"null", "null"},
        {"true", "bool"},
        {"17", "int"},
        {"-2147483648", "int"},
        {"4294967295", "double"},
        {"-3000000000", "double"},
        {"1.5", "double"},
        {"\"text\"", "string"},
        {"[1, 2]", "array"},
        {"{\"a\": 1}", "object"},
        {"{\"$function\": 7, \"x\": 1}", "object"},
        {"{\"$function\": \"7\"}", "object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.json).typeName(), c.typeName) << c.json;
    }
    // The value stored as a double still converts exactly back to unsigned long.
    EXPECT_EQ(parse("4294967295").convert_cast<unsigned long>(), 4294967295u);

    // A lone numeric $function becomes a JSFunction, and its id 7 is requested exactly once.
    const FB::variant function = parse("{\"$function\": 7}");
    ASSERT_TRUE(function.is_of_type<FB::JSObjectPtr>());
    EXPECT_NE(dynamic_cast<FB1::JSFunction*>(function.cast<FB::JSObjectPtr>().get()), nullptr);
    EXPECT_EQ(functionIds, (std::vector<uint64_t>{7}));

    // Nested objects and arrays become page objects bound to the same host.
    const FB::variant nested = parse("{\"list\": [\"a\", {\"b\": null}]}");
    const FB::VariantMap properties = nested.cast<FB::JSObjectPtr>()->readProperties();
    const FB::VariantList list = properties.at("list").cast<FB::JSObjectPtr>()->readElements();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].convert_cast<std::string>(), "a");
    EXPECT_EQ(list[1].cast<FB::JSObjectPtr>()->host(), host);
}

TEST_F(JsonValueTest, MalformedOrTooDeepInputIsRefused) {
    // The limit is inclusive: kMaxDepth levels parse, and one more level is refused.
    const std::string deep = std::string(FB::entry::kMaxDepth + 1, '[') + "1" +
                             std::string(FB::entry::kMaxDepth + 1, ']');
    const std::string deepest =
        std::string(FB::entry::kMaxDepth, '[') + "1" + std::string(FB::entry::kMaxDepth, ']');
    // Inputs refused: unfinished input, single quotes, a byte that is invalid UTF-8, empty text,
    // and nesting too deep.
    for (const std::string& text : {std::string("[1,"), std::string("{'a':1}"),
                                    std::string("\"\xff\""), std::string(""), deep}) {
        EXPECT_THROW(parse(text), std::invalid_argument) << text;
    }
    EXPECT_NO_THROW(parse(deepest));
    // A million nested arrays are refused without exhausting the stack.
    EXPECT_THROW(parse(std::string(1000000, '[')), std::invalid_argument);
}

TEST_F(JsonValueTest, ResultsGoBackAsJson) {
    const auto object = FB::ScriptObject::makeObject(host, {{"k", FB::VariantList{1, "x"}}});
    const struct {
        FB::variant value;
        const char* json;
    } cases[] = {
        {FB::variant(), "[]"},
        {FB::FBNull(), "[null]"},
        {false, "[false]"},
        {4294967295ul, "[4294967295]"},
        {0.5, "[0.5]"},
        {std::nan(""), "[null]"},
        {"t\"x", "[\"t\\\"x\"]"},
        {std::wstring(L"\u044f"), "[\"\xd1\x8f\"]"},
        {FB::StringList{"a", "b"}, "[[\"a\",\"b\"]]"},
        {FB::VariantMap{{"gone", FB::variant()}, {"n", 1}}, "[{\"n\":1}]"},
        {FB::VariantList{FB::variant(), 2}, "[[null,2]]"},
        {FB::variant(object), "[{\"k\":[1,\"x\"]}]"},
        {std::string("\xff"), "[\"\xef\xbf\xbd\"]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FB::entry::resultJson(c.value), c.json) << c.json;
    }
    // Messages are a bare JSON string, not wrapped in an array as results are.
    EXPECT_EQ(FB::entry::messageJson("17"), "\"17\"");
}

}  // namespace
