// FB::ScriptObject: a page object or array held in memory, as the native-messaging bridge
// builds it from the page's message and as tests build page values.
#pragma once

#include "JSObject.h"
#include "variant.h"

#include <atomic>
#include <mutex>

namespace FB {

class ScriptObject final : public JSObject {
public:
    static std::shared_ptr<ScriptObject> makeObject(const BrowserHostPtr& host,
                                                    VariantMap properties);
    static std::shared_ptr<ScriptObject> makeArray(const BrowserHostPtr& host,
                                                   VariantList elements);

    ScriptObject(const BrowserHostPtr& host, bool isArray, VariantMap properties,
                 VariantList elements);

    bool isArray() const override { return m_isArray; }
    BrowserHostPtr host() const override { return m_host.lock(); }
    VariantMap readProperties() const override;
    VariantList readElements() const override;

    // The page dropped the object: later reads fail.
    void invalidate() { m_valid = false; }

private:
    std::weak_ptr<BrowserHost> m_host;
    const bool m_isArray;
    const VariantMap m_properties;
    const VariantList m_elements;
    std::atomic<bool> m_valid{true};
};

}  // namespace FB
