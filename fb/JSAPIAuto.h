// FB::JSAPIAuto: a scriptable object whose methods, properties and attributes are registered by
// name (usually from its constructor). It brings the standard members "toString",
// "getAttribute", "setAttribute", "value" and "valid". Member maps are guarded by one lock;
// registered functors run outside it.
#pragma once

#include "JSAPIImpl.h"

#include <functional>
#include <map>
#include <mutex>

namespace FB {

using CallMethodFunctor = std::function<Promise<variant>(const VariantList&)>;
using GetPropFunctor = std::function<Promise<variant>()>;
using SetPropFunctor = std::function<void(const variant&)>;

class JSAPIAuto : public JSAPIImpl {
public:
    explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
    ~JSAPIAuto() override;

    void registerMethod(const std::string& name, CallMethodFunctor method);
    void registerProperty(const std::string& name, GetPropFunctor getter, SetPropFunctor setter);
    void registerAttribute(const std::string& name, const variant& value, bool readOnly = false);

    std::vector<std::string> getMemberNames() const override;
    bool HasMethod(const std::string& name) const override;
    bool HasProperty(const std::string& name) const override;
    Promise<variant> GetProperty(const std::string& name) override;
    void SetProperty(const std::string& name, const variant& value) override;
    Promise<variant> Invoke(const std::string& name, const VariantList& args) override;

    // The standard members behind "getAttribute" and "setAttribute". Reading an unknown
    // attribute gives undefined; writing a read-only one raises
    // "Cannot set read-only property NAME"; setAttribute with a new name adds it.
    variant getAttribute(const std::string& name) const;
    void setAttribute(const std::string& name, const variant& value);

private:
    struct Attribute {
        variant value;
        bool readOnly;
    };
    struct Property {
        GetPropFunctor getter;
        SetPropFunctor setter;
    };

    mutable std::recursive_mutex m_zoneMutex;
    std::map<std::string, CallMethodFunctor> m_methods;
    std::map<std::string, Property> m_properties;
    std::map<std::string, Attribute> m_attributes;
};

}  // namespace FB
