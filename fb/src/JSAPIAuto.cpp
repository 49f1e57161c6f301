/*
 * A scriptable object whose members live in three name-keyed tables: methods, properties with
 * getter and setter functors, and plain attributes, all guarded by one recursive mutex. The page
 * reaches them through Invoke, GetProperty and SetProperty, which look up a functor under the lock
 * and run it after releasing it. Attributes shadow properties on reads, while writes go to a
 * property setter first and to an attribute only when no property has that name. The constructor
 * registers three methods and two computed properties.
 */
#include "JSAPIAuto.h"

#include "MethodWrapper.h"
#include "script_error.h"

#include <set>

namespace FB {

JSAPIAuto::JSAPIAuto(const std::string& description) : JSAPIImpl(description) {
    registerMethod("toString", make_method(this, &JSAPIAuto::ToString));
    registerMethod("getAttribute", make_method(this, &JSAPIAuto::getAttribute));
    registerMethod("setAttribute", make_method(this, &JSAPIAuto::setAttribute));
    // Writes to value and valid are accepted and ignored; reads compute ToString and isValid anew
    // on each call.
    registerProperty(
        "value", [this]() { return Promise<variant>::resolved(variant(ToString())); },
        [](const variant&) {});
    registerProperty(
        "valid", [this]() { return Promise<variant>::resolved(variant(isValid())); },
        [](const variant&) {});
}

JSAPIAuto::~JSAPIAuto() = default;

void JSAPIAuto::registerMethod(const std::string& name, CallMethodFunctor method) {
    // Registering an existing name replaces the earlier entry in that table only; the other tables
    // are not checked, so a name can be both a method and a property.
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    m_methods[name] = std::move(method);
}

void JSAPIAuto::registerProperty(const std::string& name, GetPropFunctor getter,
                                 SetPropFunctor setter) {
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    m_properties[name] = Property{std::move(getter), std::move(setter)};
}

void JSAPIAuto::registerAttribute(const std::string& name, const variant& value, bool readOnly) {
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    m_attributes[name] = Attribute{value, readOnly};
}

std::vector<std::string> JSAPIAuto::getMemberNames() const {
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    // A std::set merges the three tables, so the result is sorted and a name held in several
    // tables appears once.
    std::set<std::string> names;
    for (const auto& entry : m_methods) {
        names.insert(entry.first);
    }
    for (const auto& entry : m_properties) {
        names.insert(entry.first);
    }
    for (const auto& entry : m_attributes) {
        names.insert(entry.first);
    }
    return std::vector<std::string>(names.begin(), names.end());
}

bool JSAPIAuto::HasMethod(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    return m_methods.count(name) != 0;
}

bool JSAPIAuto::HasProperty(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    // Attributes count as properties, matching GetProperty and SetProperty, which serve both.
    return m_properties.count(name) != 0 || m_attributes.count(name) != 0;
}

Promise<variant> JSAPIAuto::GetProperty(const std::string& name) {
    GetPropFunctor getter;
    {
        std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
        // An attribute wins over a property of the same name and resolves at once without running
        // any getter.
        if (const auto attribute = m_attributes.find(name); attribute != m_attributes.end()) {
            return Promise<variant>::resolved(attribute->second.value);
        }
        const auto property = m_properties.find(name);
        if (property == m_properties.end()) {
            // Like a script object, an unknown name reads as undefined.
            return Promise<variant>::resolved(variant());
        }
        getter = property->second.getter;
    }
    // The getter is copied and called after the lock is released, so registered code does not run
    // under m_zoneMutex on this path and does not block other threads' lookups.
    return getter();
}

void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
    SetPropFunctor setter;
    {
        std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
        // Unlike reads, a property setter takes priority here: a name held in both tables is read
        // from the attribute but written through the setter.
        const auto property = m_properties.find(name);
        if (property == m_properties.end()) {
            if (m_attributes.count(name) == 0) {
                throw invalid_member("No such property: " + name);
            }
            // setAttribute locks m_zoneMutex again on this thread, which the recursive mutex
            // allows; a read-only attribute makes it throw script_error.
            setAttribute(name, value);
            return;
        }
        setter = property->second.setter;
    }
    setter(value);
}

Promise<variant> JSAPIAuto::Invoke(const std::string& name, const VariantList& args) {
    CallMethodFunctor method;
    {
        std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
        const auto found = m_methods.find(name);
        if (found == m_methods.end()) {
            throw invalid_member("No such method: " + name);
        }
        method = found->second;
    }
    // The method runs outside the lock, like getters and setters; unknown names threw
    // invalid_member above instead of resolving undefined as reads do.
    return method(args);
}

variant JSAPIAuto::getAttribute(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    const auto found = m_attributes.find(name);
    return found == m_attributes.end() ? variant() : found->second.value;
}

void JSAPIAuto::setAttribute(const std::string& name, const variant& value) {
    std::lock_guard<std::recursive_mutex> lock(m_zoneMutex);
    const auto found = m_attributes.find(name);
    // An unknown name creates a writable attribute, so the page's setAttribute method can add
    // names; SetProperty never reaches this branch because it checks the name first.
    if (found == m_attributes.end()) {
        m_attributes.emplace(name, Attribute{value, false});
        return;
    }
    if (found->second.readOnly) {
        throw script_error("Cannot set read-only property " + name);
    }
    found->second.value = value;
}

}  // namespace FB
