/*
 * Base plug-in defaults: createJSAPI makes the root scripting object on first request and the same
 * object is returned afterwards. The plug-in reports that it is not windowless and handles no
 * events.
 */
#include "PluginCore.h"

#include "JSAPI.h"

namespace FB {

PluginCore::PluginCore() = default;
PluginCore::~PluginCore() = default;

JSAPIPtr PluginCore::getRootJSAPI() {
    if (!m_rootApi) {
        m_rootApi = createJSAPI();
    }
    return m_rootApi;
}

bool PluginCore::HandleEvent(const PluginEvent&) {
    return false;
}

bool PluginCore::isWindowless() {
    return false;
}

void PluginCore::shutdown() {}

}  // namespace FB
