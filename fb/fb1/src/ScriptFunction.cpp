/*
 * A page function backed by a C++ callable: make builds a shared instance, and call passes the
 * arguments to the stored body, doing nothing when the body is empty.
 */
#include "fb1/JSFunction.h"

namespace FB1 {

std::shared_ptr<ScriptFunction> ScriptFunction::make(const FB::BrowserHostPtr& host, Body body,
                                                     FB::VariantMap properties) {
    return std::make_shared<ScriptFunction>(host, std::move(body), std::move(properties));
}

ScriptFunction::ScriptFunction(const FB::BrowserHostPtr& host, Body body, FB::VariantMap properties)
    : m_host(host), m_body(std::move(body)), m_properties(std::move(properties)) {}

void ScriptFunction::call(const FB::VariantList& args) {
    if (m_body) {
        m_body(args);
    }
}

}  // namespace FB1
