// FB::JSObject: an object or array that lives in the page. Its contents are read only on the
// browser thread; operations reach them through the staged conversions of convert.h.
#pragma once

#include "APITypes.h"

namespace FB {

class JSObject {
public:
    virtual ~JSObject() = default;
    virtual bool isArray() const = 0;
    // The host whose browser thread may read this object; empty once the page is gone.
    virtual BrowserHostPtr host() const = 0;
    // Browser thread only. A page object that is no longer readable raises script_error.
    virtual VariantMap readProperties() const = 0;
    virtual VariantList readElements() const = 0;
};

}  // namespace FB
