// FB::variant: one script value (undefined, null, boolean, number, text, converted containers,
// page objects, scriptable objects) with the conversions scriptable methods and operations use.
// Used across fb/ and by the plug-ins' scriptable objects and operations.
#pragma once

#include "APITypes.h"
#include "bad_variant_cast.h"

#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace FB {

class variant {
public:
    using Storage =
        std::variant<FBVoid, FBNull, bool, int, unsigned int, long, unsigned long, long long,
                     unsigned long long, double, std::string, std::wstring, VariantMap, VariantList,
                     StringList, JSObjectPtr, JSAPIWeakPtr, JSAPIPtr>;

    variant() = default;
    variant(FBVoid) {}
    variant(FBNull v) : m_value(v) {}
    variant(bool v) : m_value(v) {}
    variant(int v) : m_value(v) {}
    variant(unsigned int v) : m_value(v) {}
    variant(long v) : m_value(v) {}
    variant(unsigned long v) : m_value(v) {}
    variant(long long v) : m_value(v) {}
    variant(unsigned long long v) : m_value(v) {}
    variant(double v) : m_value(v) {}
    variant(const char* v) : m_value(std::string(v)) {}
    variant(std::string v) : m_value(std::move(v)) {}
    variant(const wchar_t* v) : m_value(std::wstring(v)) {}
    variant(std::wstring v) : m_value(std::move(v)) {}
    variant(VariantMap v) : m_value(std::move(v)) {}
    variant(VariantList v) : m_value(std::move(v)) {}
    variant(StringList v) : m_value(std::move(v)) {}
    variant(JSObjectPtr v) : m_value(std::move(v)) {}
    variant(JSAPIWeakPtr v) : m_value(std::move(v)) {}
    variant(JSAPIPtr v) : m_value(std::move(v)) {}
    // Pointers to derived page objects and scriptable objects are held as their base pointers.
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<JSObject, T>>>
    variant(std::shared_ptr<T> v) : m_value(JSObjectPtr(std::move(v))) {}
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<JSAPI, T>>, typename = void>
    variant(std::shared_ptr<T> v) : m_value(JSAPIPtr(std::move(v))) {}
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<JSAPI, T>>>
    variant(std::weak_ptr<T> v) : m_value(JSAPIWeakPtr(std::move(v))) {}

    bool empty() const { return std::holds_alternative<FBVoid>(m_value); }
    bool is_null() const { return std::holds_alternative<FBNull>(m_value); }

    template <typename T>
    bool is_of_type() const {
        return std::holds_alternative<T>(m_value);
    }

    // The value exactly as held; any other type fails.
    template <typename T>
    const T& cast() const {
        if (const T* held = std::get_if<T>(&m_value)) {
            return *held;
        }
        throw bad_variant_cast(typeName(), typeNameOf<T>());
    }

    // The value converted by the framework's rules (see variant.cpp); failures raise
    // bad_variant_cast.
    template <typename T>
    T convert_cast() const;

    // The framework's name of the held type, as it appears in conversion messages.
    std::string typeName() const;

    // The framework's name of a declared type.
    template <typename T>
    static std::string typeNameOf();

    const Storage& storage() const { return m_value; }

private:
    Storage m_value;
};

template <>
std::string variant::typeNameOf<FBVoid>();
template <>
std::string variant::typeNameOf<FBNull>();
template <>
std::string variant::typeNameOf<bool>();
template <>
std::string variant::typeNameOf<int>();
template <>
std::string variant::typeNameOf<unsigned int>();
template <>
std::string variant::typeNameOf<long>();
template <>
std::string variant::typeNameOf<unsigned long>();
template <>
std::string variant::typeNameOf<long long>();
template <>
std::string variant::typeNameOf<unsigned long long>();
template <>
std::string variant::typeNameOf<double>();
template <>
std::string variant::typeNameOf<std::string>();
template <>
std::string variant::typeNameOf<std::wstring>();
template <>
std::string variant::typeNameOf<VariantMap>();
template <>
std::string variant::typeNameOf<VariantList>();
template <>
std::string variant::typeNameOf<StringList>();
template <>
std::string variant::typeNameOf<JSObjectPtr>();
template <>
std::string variant::typeNameOf<JSAPIWeakPtr>();
template <>
std::string variant::typeNameOf<JSAPIPtr>();
template <>
std::string variant::typeNameOf<variant>();

template <>
bool variant::convert_cast<bool>() const;
template <>
int variant::convert_cast<int>() const;
template <>
unsigned int variant::convert_cast<unsigned int>() const;
template <>
long variant::convert_cast<long>() const;
template <>
unsigned long variant::convert_cast<unsigned long>() const;
template <>
long long variant::convert_cast<long long>() const;
template <>
unsigned long long variant::convert_cast<unsigned long long>() const;
template <>
double variant::convert_cast<double>() const;
template <>
std::string variant::convert_cast<std::string>() const;
template <>
VariantMap variant::convert_cast<VariantMap>() const;
template <>
VariantList variant::convert_cast<VariantList>() const;
template <>
StringList variant::convert_cast<StringList>() const;
template <>
JSObjectPtr variant::convert_cast<JSObjectPtr>() const;
template <>
JSAPIPtr variant::convert_cast<JSAPIPtr>() const;
template <>
variant variant::convert_cast<variant>() const;

// UTF-8 form of a wide text (code points that cannot be encoded become U+FFFD).
std::string wideToUtf8(const std::wstring& text);

}  // namespace FB
