// Reaching a scriptable object by member name, as a page does: call a method, read or write a
// property. Used by tests and by the native-messaging bridge, on the browser thread.
// ScriptCall records how one such access ended: thrown at once, still pending, resolved with a
// value or rejected with a message.
#pragma once

#include "Deferred.h"
#include "JSAPI.h"
#include "variant.h"

#include <functional>
#include <mutex>
#include <string>

namespace FB {

Promise<variant> invokeByName(const JSAPIPtr& object, const std::string& name,
                              const VariantList& args);
Promise<variant> getPropertyByName(const JSAPIPtr& object, const std::string& name);
void setPropertyByName(const JSAPIPtr& object, const std::string& name, const variant& value);

// The message a page sees for a failure: the exception's text.
std::string failureText(std::exception_ptr error);

class ScriptCall {
public:
    enum class State { thrown, pending, resolved, rejected };

    // Runs the access and watches the promise it returns.
    static std::shared_ptr<ScriptCall> run(const std::function<Promise<variant>()>& access);
    static std::shared_ptr<ScriptCall> invoke(const JSAPIPtr& object, const std::string& name,
                                              const VariantList& args);
    static std::shared_ptr<ScriptCall> get(const JSAPIPtr& object, const std::string& name);

    State state() const;
    variant value() const;
    // The thrown or rejection text.
    std::string message() const;

private:
    void settle(State state, variant value, std::string message);

    mutable std::mutex m_mutex;
    State m_state = State::pending;
    variant m_value;
    std::string m_message;
};

}  // namespace FB
