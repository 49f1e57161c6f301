#include "fb1/convert.h"

#include "fb1/BrowserThread.h"
#include "JSObject.h"
#include "bad_variant_cast.h"

#include <string>

namespace FB1 {

namespace {

const FB::JSObjectPtr* heldObject(const FB::variant& value) {
    return value.is_of_type<FB::JSObjectPtr>() ? &value.cast<FB::JSObjectPtr>() : nullptr;
}

// A page object read as an array: its "length" converted to a number n, then the properties
// "0" to "n-1" in order (undefined where one is missing). Runs on the browser thread.
FB::VariantList readArrayLike(const FB::JSObject& object) {
    if (object.isArray()) {
        return object.readElements();
    }
    const FB::VariantMap properties = object.readProperties();
    const auto length = properties.find("length");
    const FB::variant lengthValue = length == properties.end() ? FB::variant() : length->second;
    const long count = lengthValue.convert_cast<long>();
    // The "length" is the page's word only: an object has no more entries than properties, and
    // a list longer than that is refused before anything is allocated for it.
    if (count > static_cast<long>(properties.size())) {
        throw FB::bad_variant_cast("array-like object of length " + std::to_string(count),
                                   "VariantList");
    }
    FB::VariantList out;
    out.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (long i = 0; i < count; ++i) {
        const auto item = properties.find(std::to_string(i));
        out.push_back(item == properties.end() ? FB::variant() : item->second);
    }
    return out;
}

}  // namespace

template <>
FB::VariantMap convert_cast<FB::VariantMap>(const FB::variant& value) {
    const FB::JSObjectPtr* object = heldObject(value);
    if (!object || !*object) {
        return value.convert_cast<FB::VariantMap>();
    }
    FB::VariantMap out;
    runOnBrowserThread((*object)->host(), [&out, object]() { out = (*object)->readProperties(); });
    return out;
}

template <>
FB::VariantList convert_cast<FB::VariantList>(const FB::variant& value) {
    const FB::JSObjectPtr* object = heldObject(value);
    if (!object) {
        return value.convert_cast<FB::VariantList>();
    }
    if (!*object) {
        return FB::VariantList();
    }
    FB::VariantList out;
    runOnBrowserThread((*object)->host(), [&out, object]() { out = readArrayLike(**object); });
    return out;
}

template <>
FB::StringList convert_cast<FB::StringList>(const FB::variant& value) {
    if (!heldObject(value)) {
        return value.convert_cast<FB::StringList>();
    }
    return FB::variant(convert_cast<FB::VariantList>(value)).convert_cast<FB::StringList>();
}

template <>
FB::JSObjectPtr convert_cast<FB::JSObjectPtr>(const FB::variant& value) {
    return value.cast<FB::JSObjectPtr>();
}

}  // namespace FB1
