/*
 * Converts page values between JSON and framework variants in both directions. fromJsonAt walks
 * parsed JSON depth by depth from 0, turning arrays and objects into ScriptObjects bound to the
 * given host and single-key "$function" objects into page functions through makeFunction. toJsonAt
 * goes the other way with std::visit, reading page objects and the settled properties of
 * scriptable objects, and writing null where a value has no JSON form or nests too deep. parseJson
 * refuses deep text while parsing, and resultJson and messageJson write compact text with invalid
 * UTF-8 replaced.
 */
#include "entry/JsonValue.h"

#include "JSAPI.h"
#include "ScriptObject.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace FB {
namespace entry {

namespace {

constexpr const char* kFunctionKey = "$function";

// Only an object whose one key holds an unsigned number is a reference, so {"$function": 3, "x":
// 1} or {"$function": -1} stays an ordinary page object.
bool isFunctionReference(const nlohmann::json& value) {
    return value.is_object() && value.size() == 1 && value.contains(kFunctionKey) &&
           value.at(kFunctionKey).is_number_unsigned();
}

variant numberFrom(const nlohmann::json& value) {
    // Page numbers are doubles; those that fit are handed on as int, as browsers do.
    if (value.is_number_integer()) {
        const bool isUnsigned = value.is_number_unsigned();
        // Both readings are taken, but only the one matching isUnsigned is used.
        const auto asUnsigned = value.get<uint64_t>();
        const auto asSigned = value.get<int64_t>();
        // Examples: -5 gives int -5, 7 gives int 7, and 3000000000 or -3000000000 fall past int's
        // range to double.
        if (!isUnsigned && asSigned >= std::numeric_limits<int>::min() &&
            asSigned <= std::numeric_limits<int>::max()) {
            return static_cast<int>(asSigned);
        }
        if (isUnsigned && asUnsigned <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            return static_cast<int>(asUnsigned);
        }
        return isUnsigned ? static_cast<double>(asUnsigned) : static_cast<double>(asSigned);
    }
    // Floats stay double even when whole, so 2.0 is not turned into int.
    return value.get<double>();
}

variant fromJsonAt(const nlohmann::json& value, const BrowserHostPtr& host,
                   const FunctionMaker& makeFunction, int depth) {
    // The top value is depth 0, so a value at depth 65 is refused; this also bounds trees that did
    // not come through parseJson.
    if (depth > kMaxDepth) {
        throw std::invalid_argument("Page value nests too deep");
    }
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return FBNull();
        case nlohmann::json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return numberFrom(value);
        case nlohmann::json::value_t::string:
            return value.get<std::string>();
        case nlohmann::json::value_t::array: {
            VariantList elements;
            elements.reserve(value.size());
            for (const auto& item : value) {
                elements.push_back(fromJsonAt(item, host, makeFunction, depth + 1));
            }
            return ScriptObject::makeArray(host, std::move(elements));
        }
        case nlohmann::json::value_t::object: {
            if (isFunctionReference(value)) {
                return makeFunction(value.at(kFunctionKey).get<uint64_t>());
            }
            VariantMap properties;
            for (const auto& [name, item] : value.items()) {
                properties.emplace(name, fromJsonAt(item, host, makeFunction, depth + 1));
            }
            return ScriptObject::makeObject(host, std::move(properties));
        }
        // Reached by nlohmann's binary and discarded types, which pages cannot send.
        default:
            throw std::invalid_argument("Not a page value");
    }
}

nlohmann::json toJsonAt(const variant& value, int depth);

nlohmann::json objectJson(const VariantMap& properties, int depth) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, item] : properties) {
        // Undefined members are left out, while an undefined array element is written as null by
        // toJsonAt.
        if (!item.empty()) {
            out[name] = toJsonAt(item, depth + 1);
        }
    }
    return out;
}

nlohmann::json arrayJson(const VariantList& elements, int depth) {
    nlohmann::json out = nlohmann::json::array();
    for (const variant& item : elements) {
        out.push_back(toJsonAt(item, depth + 1));
    }
    return out;
}

// A scriptable object as the values of its properties that are ready now.
nlohmann::json scriptableJson(const JSAPIPtr& object, int depth) {
    if (!object) {
        return nullptr;
    }
    VariantMap properties;
    for (const std::string& name : object->getMemberNames()) {
        // Names that are also methods are skipped along with those that are not properties.
        if (!object->HasProperty(name) || object->HasMethod(name)) {
            continue;
        }
        const Promise<variant> read = object->GetProperty(name);
        // Pending reads are left out rather than waited for; a rejected read is dropped by the
        // empty handler.
        if (!read.isPending()) {
            read.then([&properties, &name](const variant& v) { properties.emplace(name, v); },
                      [](std::exception_ptr) {});
        }
    }
    return objectJson(properties, depth);
}

nlohmann::json toJsonAt(const variant& value, int depth) {
    // Past the limit this writes null rather than throwing, so the output stays valid JSON.
    if (depth > kMaxDepth) {
        return nullptr;
    }
    return std::visit(
        [depth](const auto& held) -> nlohmann::json {
            using H = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<H, FBVoid> || std::is_same_v<H, FBNull>) {
                return nullptr;
            } else if constexpr (std::is_same_v<H, double>) {
                // NaN and the infinities have no JSON form and become null.
                return std::isfinite(held) ? nlohmann::json(held) : nlohmann::json(nullptr);
            } else if constexpr (std::is_arithmetic_v<H> || std::is_same_v<H, std::string>) {
                return held;
            } else if constexpr (std::is_same_v<H, std::wstring>) {
                return wideToUtf8(held);
            } else if constexpr (std::is_same_v<H, VariantMap>) {
                return objectJson(held, depth);
            } else if constexpr (std::is_same_v<H, VariantList>) {
                return arrayJson(held, depth);
            } else if constexpr (std::is_same_v<H, StringList>) {
                return held;
            } else if constexpr (std::is_same_v<H, JSObjectPtr>) {
                if (!held) {
                    return nullptr;
                }
                return held->isArray() ? arrayJson(held->readElements(), depth)
                                       : objectJson(held->readProperties(), depth);
            } else if constexpr (std::is_same_v<H, JSAPIWeakPtr>) {
                // An expired weak reference locks to null, which scriptableJson writes as null.
                return scriptableJson(held.lock(), depth);
            } else {
                return scriptableJson(held, depth);
            }
        },
        value.storage());
}

}  // namespace

nlohmann::json parseJson(const std::string& text) {
    try {
        return nlohmann::json::parse(
            text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                if (depth > kMaxDepth) {
                    throw std::invalid_argument("Page value nests too deep");
                }
                return true;
            });
    } catch (const nlohmann::json::exception& e) {
        // Every parse error reaches the caller as std::invalid_argument prefixed "Not JSON: ".
        throw std::invalid_argument(std::string("Not JSON: ") + e.what());
    }
}

variant fromJson(const nlohmann::json& value, const BrowserHostPtr& host,
                 const FunctionMaker& makeFunction) {
    return fromJsonAt(value, host, makeFunction, 0);
}

nlohmann::json toJson(const variant& value) {
    return toJsonAt(value, 0);
}

std::string resultJson(const variant& value) {
    nlohmann::json out = nlohmann::json::array();
    // Undefined gives "[]" and any other value a one-element array, so int 5 gives "[5]" and null
    // gives "[null]".
    if (!value.empty()) {
        out.push_back(toJson(value));
    }
    // Compact output without ASCII escaping; invalid UTF-8 in strings is replaced instead of
    // making dump throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string messageJson(const std::string& message) {
    return nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace entry
}  // namespace FB
