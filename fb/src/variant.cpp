// Conversion rules of FB::variant.
//  - to text: text as is, wide text as UTF-8, booleans "true"/"false", numbers in decimal;
//  - to boolean: booleans as is, texts true when lower-cased they are "y", "1", "yes", "true"
//    or "t", numbers true when not zero;
//  - to integers and double: numbers (floating values cut towards zero, out of range fails),
//    booleans as 0/1, texts that begin with a number (leading blanks skipped, read as far as
//    the number goes).
// "long" and "unsigned long" are the script interface's 32-bit numbers (the width they have
// in the browsers' plug-in ABI), so their range is checked at 32 bits although they are wider
// here.
#include "variant.h"

#include "JSObject.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace FB {

namespace {

// The range a page number must fit to convert to T; by default the full range of T.
template <typename T>
struct PageRange {
    static constexpr long double min = static_cast<long double>(std::numeric_limits<T>::min());
    static constexpr long double max = static_cast<long double>(std::numeric_limits<T>::max());
};
// long is limited to 32-bit signed values, so "3000000000" converts to long long but fails as
// long.
template <>
struct PageRange<long> {
    static constexpr long double min =
        static_cast<long double>(std::numeric_limits<int32_t>::min());
    static constexpr long double max =
        static_cast<long double>(std::numeric_limits<int32_t>::max());
};
// unsigned long accepts 0 to 4294967295, so -1 or "-1" is refused.
template <>
struct PageRange<unsigned long> {
    static constexpr long double min = 0;
    static constexpr long double max =
        static_cast<long double>(std::numeric_limits<uint32_t>::max());
};

// Numeric types other than bool; the bool conversion uses it to test numbers against zero.
template <typename T>
constexpr bool isNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Reads a leading integer of a text: blanks skipped, optional sign, then digits as far as they
// go. Returns false when the text does not begin with a number or the number is too large.
bool leadingInteger(const std::string& text, bool& negative, unsigned long long& magnitude) {
    size_t pos = 0;
    // Blanks are skipped here because from_chars does not skip them; a blank between sign and
    // digits is not skipped, so "- 5" fails.
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    negative = false;
    // The sign is taken off before from_chars, which rejects '+' and, for an unsigned target, '-'.
    // For "  -42px" this leaves negative true and magnitude 42.
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, magnitude, 10);
    // end != first rejects texts with no digits after the optional sign; digits past the range of
    // unsigned long long give result_out_of_range and also fail.
    return ec == std::errc() && end != first;
}

// A held text as UTF-8, whether narrow or wide.
std::string utf8Of(const std::string& text) {
    // The two overloads let the text branches treat narrow and wide strings alike.
    return text;
}
std::string utf8Of(const std::wstring& text) {
    return wideToUtf8(text);
}

// Converts a held value to integer type T and checks it against PageRange<T>. Types with no rule
// throw bad_variant_cast naming the held type and T, as in "from undefined to long".
template <typename T>
T toInteger(const variant& v) {
    const auto fail = [&v]() -> T {
        throw bad_variant_cast(v.typeName(), variant::typeNameOf<T>());
    };
    // Comparing in long double avoids signed and unsigned mixing: for T = int, an unsigned long
    // long of 4000000000 compares as 4e9 and fails instead of wrapping.
    const auto inRange = [](long double x) {
        return x >= PageRange<T>::min && x <= PageRange<T>::max;
    };
    return std::visit(
        [&](const auto& held) -> T {
            using H = std::decay_t<decltype(held)>;
            // bool is matched before the integral branch, which it would also satisfy.
            if constexpr (std::is_same_v<H, bool>) {
                return held ? 1 : 0;
            } else if constexpr (std::is_integral_v<H>) {
                return inRange(static_cast<long double>(held)) ? static_cast<T>(held) : fail();
            } else if constexpr (std::is_same_v<H, double>) {
                // NaN is refused before truncation; infinities fail the range check below.
                if (std::isnan(held)) {
                    return fail();
                }
                // Truncation cuts towards zero: 3.9 gives 3, -2.5 gives -2, and -0.5 gives 0,
                // which passes even for unsigned types.
                const long double cut = std::trunc(static_cast<long double>(held));
                return inRange(cut) ? static_cast<T>(cut) : fail();
            } else if constexpr (std::is_same_v<H, std::string> ||
                                 std::is_same_v<H, std::wstring>) {
                const std::string text = utf8Of(held);
                bool negative = false;
                unsigned long long magnitude = 0;
                if (!leadingInteger(text, negative, magnitude)) {
                    return fail();
                }
                // The sign is reapplied in long double, so "-5" as unsigned int becomes -5 and
                // fails the range check, and a magnitude above T's range fails instead of
                // wrapping.
                const long double value = negative ? -static_cast<long double>(magnitude)
                                                   : static_cast<long double>(magnitude);
                return inRange(value) ? static_cast<T>(value) : fail();
            } else {
                // Every other held type, such as null, undefined or a list, fails.
                return fail();
            }
        },
        v.storage());
}

// Each byte is cast to unsigned char first because tolower is undefined for negative values other
// than EOF.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Case is ignored: "Yes" and "TRUE" are true, while "no", "0" and " yes" with its leading blank
// are false.
bool isTrueWord(const std::string& text) {
    const std::string word = lowerAscii(text);
    return word == "y" || word == "1" || word == "yes" || word == "true" || word == "t";
}

// to_chars without a format gives the shortest text that reads back to the same double: 2.0 gives
// "2" and 0.1 gives "0.1". A failure yields an empty string.
std::string doubleText(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

// Treats each wchar_t as one code point and encodes it in one to four bytes; values past U+10FFFF
// and surrogate values become U+FFFD. For U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 &
// 0x3F) = 0xA9.
std::string wideToUtf8(const std::wstring& text) {
    std::string out;
    // One byte per character is the least the result can need; wider characters grow the string
    // past it.
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        auto cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// These names fill bad_variant_cast messages and typeName, as in "from int to object".
template <>
std::string variant::typeNameOf<FBVoid>() {
    return "undefined";
}
template <>
std::string variant::typeNameOf<FBNull>() {
    return "null";
}
template <>
std::string variant::typeNameOf<bool>() {
    return "bool";
}
template <>
std::string variant::typeNameOf<int>() {
    return "int";
}
template <>
std::string variant::typeNameOf<unsigned int>() {
    return "unsigned int";
}
template <>
std::string variant::typeNameOf<long>() {
    return "long";
}
template <>
std::string variant::typeNameOf<unsigned long>() {
    return "unsigned long";
}
template <>
std::string variant::typeNameOf<long long>() {
    return "long long";
}
template <>
std::string variant::typeNameOf<unsigned long long>() {
    return "unsigned long long";
}
template <>
std::string variant::typeNameOf<double>() {
    return "double";
}
template <>
std::string variant::typeNameOf<std::string>() {
    return "string";
}
template <>
std::string variant::typeNameOf<std::wstring>() {
    return "wstring";
}
template <>
std::string variant::typeNameOf<VariantMap>() {
    return "VariantMap";
}
template <>
std::string variant::typeNameOf<VariantList>() {
    return "VariantList";
}
template <>
std::string variant::typeNameOf<StringList>() {
    return "StringList";
}
template <>
std::string variant::typeNameOf<JSObjectPtr>() {
    return "object";
}
// Weak and strong scriptable-object pointers share one name in messages.
template <>
std::string variant::typeNameOf<JSAPIWeakPtr>() {
    return "JSAPI";
}
template <>
std::string variant::typeNameOf<JSAPIPtr>() {
    return "JSAPI";
}
template <>
std::string variant::typeNameOf<variant>() {
    return "variant";
}

// Reports a held page object as "array" when it is an array; a null object pointer and any
// non-array read as "object".
std::string variant::typeName() const {
    return std::visit(
        [](const auto& held) -> std::string {
            using H = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<H, JSObjectPtr>) {
                return held && held->isArray() ? "array" : "object";
            } else {
                return typeNameOf<H>();
            }
        },
        m_value);
}

// The six integer targets here go through toInteger and differ only in PageRange.
template <>
int variant::convert_cast<int>() const {
    return toInteger<int>(*this);
}
template <>
unsigned int variant::convert_cast<unsigned int>() const {
    return toInteger<unsigned int>(*this);
}
template <>
long variant::convert_cast<long>() const {
    return toInteger<long>(*this);
}
template <>
unsigned long variant::convert_cast<unsigned long>() const {
    return toInteger<unsigned long>(*this);
}
template <>
long long variant::convert_cast<long long>() const {
    return toInteger<long long>(*this);
}
template <>
unsigned long long variant::convert_cast<unsigned long long>() const {
    return toInteger<unsigned long long>(*this);
}

// Unlike integers, doubles are not range-checked, and bool counts as arithmetic, so true gives
// 1.0.
template <>
double variant::convert_cast<double>() const {
    return std::visit(
        [this](const auto& held) -> double {
            using H = std::decay_t<decltype(held)>;
            if constexpr (std::is_arithmetic_v<H>) {
                return static_cast<double>(held);
            } else if constexpr (std::is_same_v<H, std::string> ||
                                 std::is_same_v<H, std::wstring>) {
                const std::string text = utf8Of(held);
                const char* begin = text.c_str();
                char* end = nullptr;
                // strtod skips leading whitespace and stops at the first character it cannot use,
                // so "3.5px" gives 3.5; a text where nothing is read is refused.
                const double value = std::strtod(begin, &end);
                if (end == begin) {
                    throw bad_variant_cast(typeName(), "double");
                }
                return value;
            } else {
                throw bad_variant_cast(typeName(), "double");
            }
        },
        m_value);
}

template <>
bool variant::convert_cast<bool>() const {
    return std::visit(
        [this](const auto& held) -> bool {
            using H = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<H, bool>) {
                return held;
            } else if constexpr (std::is_same_v<H, std::string>) {
                return isTrueWord(held);
            } else if constexpr (std::is_same_v<H, std::wstring>) {
                return isTrueWord(wideToUtf8(held));
            } else if constexpr (isNumber<H>) {
                return held != 0;
            } else {
                throw bad_variant_cast(typeName(), "bool");
            }
        },
        m_value);
}

template <>
std::string variant::convert_cast<std::string>() const {
    return std::visit(
        [this](const auto& held) -> std::string {
            using H = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<H, std::string>) {
                return held;
            } else if constexpr (std::is_same_v<H, std::wstring>) {
                return wideToUtf8(held);
            } else if constexpr (std::is_same_v<H, bool>) {
                return held ? "true" : "false";
            } else if constexpr (std::is_same_v<H, double>) {
                return doubleText(held);
            } else if constexpr (std::is_integral_v<H>) {
                return std::to_string(held);
            } else {
                throw bad_variant_cast(typeName(), "string");
            }
        },
        m_value);
}

template <>
VariantMap variant::convert_cast<VariantMap>() const {
    // No conversion into a map happens here: only a held map succeeds, and cast refuses anything
    // else.
    return cast<VariantMap>();
}

template <>
VariantList variant::convert_cast<VariantList>() const {
    // A string list becomes a list of string variants; anything other than a held list or string
    // list is left to cast.
    if (const auto* strings = std::get_if<StringList>(&m_value)) {
        return VariantList(strings->begin(), strings->end());
    }
    return cast<VariantList>();
}

template <>
StringList variant::convert_cast<StringList>() const {
    // Each item goes through the string conversion, so one undefined or object item makes the
    // whole conversion throw.
    if (const auto* list = std::get_if<VariantList>(&m_value)) {
        StringList out;
        out.reserve(list->size());
        for (const variant& item : *list) {
            out.push_back(item.convert_cast<std::string>());
        }
        return out;
    }
    return cast<StringList>();
}

template <>
JSObjectPtr variant::convert_cast<JSObjectPtr>() const {
    return cast<JSObjectPtr>();
}

template <>
JSAPIPtr variant::convert_cast<JSAPIPtr>() const {
    // A weak pointer is locked; once the object is gone the result is a null pointer rather than
    // an error.
    if (const auto* weak = std::get_if<JSAPIWeakPtr>(&m_value)) {
        return weak->lock();
    }
    return cast<JSAPIPtr>();
}

template <>
variant variant::convert_cast<variant>() const {
    // Identity: returns a copy of the whole variant.
    return *this;
}

}  // namespace FB
