// Runs a clean-up action when its scope ends and lets nothing propagate. The failure reporter
// decides where a failing action is told: the logger (proxy, token layer, start-up) or standard
// error (the PKCS#11 wrapper).
#pragma once

#include <exception>
#include <functional>
#include <utility>

template <typename Reporter>
class BasicScopeGuard {
public:
    explicit BasicScopeGuard(std::function<void()> action) : m_action(std::move(action)) {}
    BasicScopeGuard(const BasicScopeGuard&) = delete;
    BasicScopeGuard& operator=(const BasicScopeGuard&) = delete;
    ~BasicScopeGuard() {
        if (!m_action) {
            return;
        }
        try {
            m_action();
        } catch (const std::exception& e) {
            Reporter::report(e.what());
        } catch (...) {
            Reporter::report("An error occured in scope guard");
        }
    }
    // Drops the action; nothing runs at scope end.
    void dismiss() { m_action = nullptr; }

private:
    std::function<void()> m_action;
};

// Tells a failing clean-up on standard error (the PKCS#11 wrapper's habit).
struct StderrScopeReporter {
    static void report(const char* text) noexcept;
};

// Tells a failing clean-up through the logger at error.
struct LogScopeReporter {
    static void report(const char* text) noexcept;
};

using ScopeGuard = BasicScopeGuard<LogScopeReporter>;
