// FB1::JSFunction: a page function, the page object that plug-in 1 calls back with a result or an
// error. It is a page object too (it may carry properties). ScriptFunction is the in-memory form
// that the C entry and tests make; InvokeAsync calls either on the browser thread.
#pragma once

#include "JSObject.h"
#include "variant.h"

#include <functional>
#include <memory>

namespace FB1 {

class JSFunction : public FB::JSObject {
public:
    // Browser thread: calls the function with the arguments; what it returns is not used.
    virtual void call(const FB::VariantList& args) = 0;
};

class ScriptFunction final : public JSFunction {
public:
    using Body = std::function<void(const FB::VariantList& args)>;

    static std::shared_ptr<ScriptFunction> make(const FB::BrowserHostPtr& host, Body body,
                                                FB::VariantMap properties = {});

    ScriptFunction(const FB::BrowserHostPtr& host, Body body, FB::VariantMap properties);

    bool isArray() const override { return false; }
    FB::BrowserHostPtr host() const override { return m_host.lock(); }
    FB::VariantMap readProperties() const override { return m_properties; }
    FB::VariantList readElements() const override { return {}; }
    void call(const FB::VariantList& args) override;

private:
    std::weak_ptr<FB::BrowserHost> m_host;
    const Body m_body;
    const FB::VariantMap m_properties;
};

}  // namespace FB1
