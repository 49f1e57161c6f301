/*
 * Schedules a page function to run later on its host's browser thread. A null function, or a host
 * that is gone, is skipped silently. An object that cannot be called throws on the browser thread,
 * where the event loop logs it.
 */
#include "fb1/InvokeAsync.h"

#include "BrowserHost.h"
#include "fb1/JSFunction.h"
#include "script_error.h"

namespace FB1 {

void InvokeAsync(const FB::JSObjectPtr& function, const FB::VariantList& args) {
    if (!function) {
        return;
    }
    const FB::BrowserHostPtr host = function->host();
    if (!host) {
        return;
    }
    host->ScheduleOnMainThread([function, args]() {
        auto* callable = dynamic_cast<JSFunction*>(function.get());
        if (!callable) {
            throw FB::script_error("The page object is not a function");
        }
        callable->call(args);
    });
}

}  // namespace FB1
