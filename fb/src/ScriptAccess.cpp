/*
 * Reaches a scriptable object by member name and records the outcome for callers that poll instead
 * of waiting. The by-name functions throw script_error when the object pointer is null.
 * ScriptCall::run performs one access. It stores the outcome as thrown when the access itself
 * throws, or as resolved or rejected when its promise settles, with error text taken from the
 * exception.
 */
#include "ScriptAccess.h"

#include "script_error.h"

namespace FB {

namespace {

const JSAPIPtr& live(const JSAPIPtr& object) {
    if (!object) {
        throw script_error("The scriptable object is no longer available");
    }
    return object;
}

}  // namespace

Promise<variant> invokeByName(const JSAPIPtr& object, const std::string& name,
                              const VariantList& args) {
    return live(object)->Invoke(name, args);
}

Promise<variant> getPropertyByName(const JSAPIPtr& object, const std::string& name) {
    return live(object)->GetProperty(name);
}

void setPropertyByName(const JSAPIPtr& object, const std::string& name, const variant& value) {
    live(object)->SetProperty(name, value);
}

// Rethrows to recover what(); a null pointer or an exception not derived from std::exception gives
// "Unknown error".
std::string failureText(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "Unknown error";
}

std::shared_ptr<ScriptCall> ScriptCall::run(const std::function<Promise<variant>()>& access) {
    auto call = std::make_shared<ScriptCall>();
    Promise<variant> promise;
    // An access that throws before returning a promise, such as one on a null object, is recorded
    // as thrown rather than rejected.
    try {
        promise = access();
    } catch (...) {
        call->settle(State::thrown, variant(), failureText(std::current_exception()));
        return call;
    }
    // Both callbacks hold copies of the shared ScriptCall, keeping it alive as long as the promise
    // keeps them, even if the caller drops its pointer.
    promise.then(
        [call](const variant& value) { call->settle(State::resolved, value, std::string()); },
        [call](std::exception_ptr error) {
            call->settle(State::rejected, variant(), failureText(error));
        });
    return call;
}

std::shared_ptr<ScriptCall> ScriptCall::invoke(const JSAPIPtr& object, const std::string& name,
                                               const VariantList& args) {
    // Capturing by reference is enough because run calls the access before it returns.
    return run([&]() { return invokeByName(object, name, args); });
}

std::shared_ptr<ScriptCall> ScriptCall::get(const JSAPIPtr& object, const std::string& name) {
    return run([&]() { return getPropertyByName(object, name); });
}

ScriptCall::State ScriptCall::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

variant ScriptCall::value() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
}

std::string ScriptCall::message() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_message;
}

// State, value and message are replaced together under one lock hold.
void ScriptCall::settle(State state, variant value, std::string message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
    m_value = std::move(value);
    m_message = std::move(message);
}

}  // namespace FB
