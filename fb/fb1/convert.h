// Plug-in 1's conversions of page values: FireBreath 1 reads page objects and arrays
// synchronously, on any thread, carrying the read to the browser thread (BrowserThread.h).
//  - VariantMap: a held map, or the properties of a page object;
//  - VariantList: a held list, or a page object read through "length" and the indices 0..n-1;
//    an empty page-object reference gives the empty list;
//  - StringList: such a list, each element converted to text;
//  - JSObjectPtr: a held page object.
// Every other type converts as FB::variant::convert_cast does. Failures raise
// FB::bad_variant_cast; a read the page refuses raises its FB::script_error.
#pragma once

#include "variant.h"

namespace FB1 {

template <typename T>
T convert_cast(const FB::variant& value) {
    return value.convert_cast<T>();
}

template <>
FB::VariantMap convert_cast<FB::VariantMap>(const FB::variant& value);
template <>
FB::VariantList convert_cast<FB::VariantList>(const FB::variant& value);
template <>
FB::StringList convert_cast<FB::StringList>(const FB::variant& value);
template <>
FB::JSObjectPtr convert_cast<FB::JSObjectPtr>(const FB::variant& value);

}  // namespace FB1
