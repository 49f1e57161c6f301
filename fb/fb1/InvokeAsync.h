// Calling a page function later on the browser thread, without waiting: how plug-in 1 answers
// through the page's success and error callbacks. Calls queued from one thread run in the order
// they were made.
#pragma once

#include "APITypes.h"
#include "variant.h"

namespace FB1 {

// Queues the call of `function` with `args` on its browser thread. Nothing happens once the page
// is gone. A page object that is not a function fails there, on the browser thread, where the
// failure is logged.
void InvokeAsync(const FB::JSObjectPtr& function, const FB::VariantList& args);

}  // namespace FB1
