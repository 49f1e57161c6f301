/*
 * Turns a variant into a map or list. Values already held as one resolve at once, and page objects
 * are read later on their host's browser thread. Callers get a promise either way, while other
 * types throw bad_variant_cast before any promise exists.
 */
#include "convert.h"

#include "BrowserHost.h"
#include "JSObject.h"
#include "script_error.h"

namespace FB {

namespace {

// Queues the read of a page object on its browser thread; the read settles the deferred there.
// With the host gone the read cannot happen and the promise is rejected.
template <typename T, typename Read>
Promise<T> readLater(const JSObjectPtr& object, Read read) {
    Deferred<T> deferred;
    const BrowserHostPtr host = object->host();
    // The event holds copies of the deferred, object and reader, so the read can run after this
    // function returns; a null host skips scheduling.
    const bool queued = host && host->ScheduleOnMainThread([deferred, object, read]() {
        T value;
        try {
            value = read(*object);
        } catch (...) {
            deferred.reject(std::current_exception());
            return;
        }
        deferred.resolve(std::move(value));
    });
    // Scheduling is refused when the host is gone or shut down, and the promise is then rejected
    // at once.
    if (!queued) {
        deferred.reject(script_error("The browser is no longer available"));
    }
    return deferred.promise();
}

}  // namespace

Promise<VariantMap> convertToMap(const variant& value) {
    if (value.is_of_type<VariantMap>()) {
        return Promise<VariantMap>::resolved(value.cast<VariantMap>());
    }
    // A null object pointer is not readable as a map and falls through to the type error, where
    // typeName reports it as object.
    if (value.is_of_type<JSObjectPtr>() && value.cast<JSObjectPtr>()) {
        return readLater<VariantMap>(value.cast<JSObjectPtr>(),
                                     [](const JSObject& o) { return o.readProperties(); });
    }
    throw bad_variant_cast(value.typeName(), "VariantMap");
}

Promise<VariantList> convertToList(const variant& value) {
    if (value.is_of_type<VariantList>()) {
        return Promise<VariantList>::resolved(value.cast<VariantList>());
    }
    if (value.is_of_type<JSObjectPtr>()) {
        const JSObjectPtr& object = value.cast<JSObjectPtr>();
        // Unlike maps, a null object converts to an empty list.
        if (!object) {
            return Promise<VariantList>::resolved(VariantList());
        }
        // Arrays give their elements; a plain ScriptObject read this way gives its empty element
        // list.
        return readLater<VariantList>(object, [](const JSObject& o) { return o.readElements(); });
    }
    throw bad_variant_cast(value.typeName(), "VariantList");
}

}  // namespace FB
