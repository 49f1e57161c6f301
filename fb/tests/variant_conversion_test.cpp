// Conversions of page values as the method wrapper applies them, through invoke-by-name.
#include "Probe.h"
#include "ScriptAccess.h"
#include "ScriptObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using FB::ScriptCall;

// One call of a Probe method with a single argument: the result text expected, or the message when
// throws is set.
struct Case {
    const char* method;
    FB::variant arg;
    const char* expected;  // the result as text, or the thrown message
    bool throws;
};

// The page object and array are built on this fixture's host; the array mixes an int, a string and
// a bool.
class ConversionTest : public ::testing::Test {
protected:
    FB::BrowserHostPtr host = std::make_shared<FB::BrowserHost>();
    std::shared_ptr<Probe> probe = std::make_shared<Probe>(host);
    FB::JSObjectPtr object = FB::ScriptObject::makeObject(host, {{"a", 1}});
    FB::JSObjectPtr array = FB::ScriptObject::makeArray(host, {1, "two", true});

    // Each row invokes its method by name with one argument, so "index 1" in every message refers
    // to that argument.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            // Names the method and the argument's type in any failure, so a failing row can be
            // told apart.
            SCOPED_TRACE(std::string(c.method) + "(" + c.arg.typeName() + ")");
            const auto call = ScriptCall::invoke(probe, c.method, {c.arg});
            if (c.throws) {
                ASSERT_EQ(call->state(), ScriptCall::State::thrown);
                EXPECT_EQ(call->message(), c.expected);
            } else {
                ASSERT_EQ(call->state(), ScriptCall::State::resolved) << call->message();
                // The resolved value is compared after conversion to text, the same way for every
                // return type.
                EXPECT_EQ(call->value().convert_cast<std::string>(), c.expected);
            }
        }
    }
};

TEST_F(ConversionTest, Booleans) {
    // Strings count as true only in the listed spellings, with case ignored; the other tested
    // strings, "" and " yes" among them, give false, so surrounding spaces are not trimmed.
    // Numbers are true when nonzero, as 0.25 shows; objects, arrays, null and undefined throw.
    check({
        {"toBool", true, "true", false},
        {"toBool", false, "false", false},
        {"toBool", "y", "true", false},
        {"toBool", "1", "true", false},
        {"toBool", "Yes", "true", false},
        {"toBool", "TRUE", "true", false},
        {"toBool", "t", "true", false},
        {"toBool", L"yes", "true", false},
        {"toBool", "no", "false", false},
        {"toBool", "off", "false", false},
        {"toBool", "false", "false", false},
        {"toBool", "0", "false", false},
        {"toBool", "", "false", false},
        {"toBool", " yes", "false", false},
        {"toBool", 2, "true", false},
        {"toBool", -1, "true", false},
        {"toBool", 0, "false", false},
        {"toBool", 0.0, "false", false},
        {"toBool", 0.25, "true", false},
        {"toBool", object, "Invalid argument conversion from object to bool at index 1", true},
        {"toBool", array, "Invalid argument conversion from array to bool at index 1", true},
        {"toBool", FB::FBNull(), "Invalid argument conversion from null to bool at index 1", true},
        {"toBool", FB::variant(), "Invalid argument conversion from undefined to bool at index 1",
         true},
    });
}

TEST_F(ConversionTest, Integers) {
    // Doubles are cut toward zero (48.9 gives 48, -48.9 gives -48); strings are read from leading
    // spaces up to the first character that does not fit ("  12abc" gives 12, "48.9" gives 48).
    // Values outside int's range, NaN and strings with no leading number throw instead of
    // wrapping.
    check({
        {"toInt", "48", "48", false},
        {"toInt", 48.9, "48", false},
        {"toInt", -48.9, "-48", false},
        {"toInt", "  12abc", "12", false},
        {"toInt", "-7", "-7", false},
        {"toInt", "48.9", "48", false},
        {"toInt", true, "1", false},
        {"toInt", 2147483647LL, "2147483647", false},
        {"toInt", 2147483648LL, "Invalid argument conversion from long long to int at index 1",
         true},
        {"toInt", "abc", "Invalid argument conversion from string to int at index 1", true},
        {"toInt", "", "Invalid argument conversion from string to int at index 1", true},
        {"toInt", std::nan(""), "Invalid argument conversion from double to int at index 1", true},
        {"toInt", 1e10, "Invalid argument conversion from double to int at index 1", true},
        {"toInt", object, "Invalid argument conversion from object to int at index 1", true},
        {"toLongLong", "-9223372036854775808", "-9223372036854775808", false},
        {"toLongLong", 1e19, "Invalid argument conversion from double to long long at index 1",
         true},
        {"toLongLong", 18446744073709551615ULL,
         "Invalid argument conversion from unsigned long long to long long at index 1", true},
        {"toDouble", "2.5x", "2.5", false},
        {"toDouble", 3, "3", false},
    });
}

// The page's numbers behind "unsigned long" are 32 bits wide, although the type is wider here.
TEST_F(ConversionTest, UnsignedLongKeepsTheScriptRange) {
    // 4294967295 is accepted as an integer, a double or text; 4294967296 is refused in each form,
    // and negative values are refused instead of wrapping; 0.5 is cut down to 0.
    check({
        {"toUlong", 4294967295LL, "4294967295", false},
        {"toUlong", 4294967295.0, "4294967295", false},
        {"toUlong", "4294967295", "4294967295", false},
        {"toUlong", 0.5, "0", false},
        {"toUlong", 4294967296LL,
         "Invalid argument conversion from long long to unsigned long at index 1", true},
        {"toUlong", 4294967296.0,
         "Invalid argument conversion from double to unsigned long at index 1", true},
        {"toUlong", "4294967296",
         "Invalid argument conversion from string to unsigned long at index 1", true},
        {"toUlong", -1, "Invalid argument conversion from int to unsigned long at index 1", true},
        {"toUlong", "-1", "Invalid argument conversion from string to unsigned long at index 1",
         true},
    });
}

TEST_F(ConversionTest, Texts) {
    // Bools and numbers become text, and a double with no fraction prints without one (48.0 gives
    // "48"); objects, null and maps are refused.
    check({
        {"toText", "plain", "plain", false},
        {"toText", L"\u043a\u043b\u044e\u0447", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", false},
        {"toText", true, "true", false},
        {"toText", false, "false", false},
        {"toText", 48, "48", false},
        {"toText", -5L, "-5", false},
        {"toText", 2.5, "2.5", false},
        {"toText", 48.0, "48", false},
        {"toText", object, "Invalid argument conversion from object to string at index 1", true},
        {"toText", FB::FBNull(), "Invalid argument conversion from null to string at index 1",
         true},
        {"toText", FB::VariantMap(),
         "Invalid argument conversion from VariantMap to string at index 1", true},
    });
}

TEST_F(ConversionTest, ListsOfTexts) {
    // Each array element is converted to text: 1 gives "1" and true gives "true".
    const auto fromArray = ScriptCall::invoke(probe, "toStrings", {array});
    ASSERT_EQ(fromArray->state(), ScriptCall::State::resolved) << fromArray->message();
    EXPECT_EQ(fromArray->value().cast<FB::StringList>(), (FB::StringList{"1", "two", "true"}));

    // One element that cannot become text fails the whole call, and the message names the array
    // argument, not the element.
    const auto badElement = ScriptCall::invoke(
        probe, "toStrings",
        {FB::ScriptObject::makeArray(host, {"a", FB::ScriptObject::makeObject(host, {})})});
    EXPECT_EQ(badElement->state(), ScriptCall::State::thrown);
    EXPECT_EQ(badElement->message(),
              "Invalid argument conversion from array to StringList at index 1");

    // An empty page reference converts to an empty list rather than failing.
    const auto emptyReference = ScriptCall::invoke(probe, "toStrings", {FB::JSObjectPtr()});
    ASSERT_EQ(emptyReference->state(), ScriptCall::State::resolved);
    EXPECT_TRUE(emptyReference->value().cast<FB::StringList>().empty());
}

// cast needs the exact stored type, so an int is not read as long; convert_cast converts, and its
// failure records both type names.
TEST(VariantTest, CastIsExactWhereConvertIsNot) {
    const FB::variant v(48);
    EXPECT_EQ(v.cast<int>(), 48);
    EXPECT_THROW(v.cast<long>(), FB::bad_variant_cast);
    EXPECT_EQ(v.convert_cast<long>(), 48);
    try {
        FB::variant("x").convert_cast<double>();
        FAIL() << "converted";
    } catch (const FB::bad_variant_cast& e) {
        EXPECT_EQ(e.from(), "string");
        EXPECT_EQ(e.to(), "double");
    }
}

}  // namespace
