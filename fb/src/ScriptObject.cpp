/*
 * An in-memory page object tied to a browser host: either a plain object with named properties or
 * an array with elements. Both reads throw script_error once m_valid is false. readElements on a
 * plain object returns its empty element list.
 */
#include "ScriptObject.h"

#include "script_error.h"

namespace FB {

std::shared_ptr<ScriptObject> ScriptObject::makeObject(const BrowserHostPtr& host,
                                                       VariantMap properties) {
    return std::make_shared<ScriptObject>(host, false, std::move(properties), VariantList());
}

std::shared_ptr<ScriptObject> ScriptObject::makeArray(const BrowserHostPtr& host,
                                                      VariantList elements) {
    return std::make_shared<ScriptObject>(host, true, VariantMap(), std::move(elements));
}

ScriptObject::ScriptObject(const BrowserHostPtr& host, bool isArray, VariantMap properties,
                           VariantList elements)
    : m_host(host),
      m_isArray(isArray),
      m_properties(std::move(properties)),
      m_elements(std::move(elements)) {}

VariantMap ScriptObject::readProperties() const {
    if (!m_valid) {
        throw script_error("The page object is no longer available");
    }
    if (!m_isArray) {
        return m_properties;
    }
    // An array read as an object: its indices are its property names.
    VariantMap out;
    // For elements {1, "x", true} the result is {"0": 1, "1": "x", "2": true}.
    for (size_t i = 0; i < m_elements.size(); ++i) {
        out.emplace(std::to_string(i), m_elements[i]);
    }
    return out;
}

VariantList ScriptObject::readElements() const {
    if (!m_valid) {
        throw script_error("The page object is no longer available");
    }
    return m_elements;
}

}  // namespace FB
