// Carrying work from a plug-in 1 worker to the browser thread and waiting for it, the way
// FireBreath 1 reads page objects from other threads. On the browser thread the work runs at
// once. Used by the page-object conversions of convert.h.
#pragma once

#include "APITypes.h"

#include <functional>

namespace FB1 {

// The text of the script_error raised when the browser thread can no longer serve a call.
extern const char* const kBrowserGone;

// Runs `work` on the host's browser thread and waits for it; an exception of the work is raised
// here. Raises FB::script_error(kBrowserGone) when the host is gone or shut down, also when it
// shuts down while the call waits.
void runOnBrowserThread(const FB::BrowserHostPtr& host, const std::function<void()>& work);

}  // namespace FB1
