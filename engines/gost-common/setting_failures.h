// An engine's settings that could not be honoured, kept so that they can be raised again where
// the setting would be used. OpenSSL drops the errors of its configuration file and goes on, so
// each engine records the failure of a setting (its reason and a text naming the setting, its
// value and the cause) and raises it once more at engine init, which then fails: the engine does
// not start without a setting it was given. A setting that fails once the engine has started
// (after "default_algorithms" or "init" in a configuration section) is refused at once and the
// engine stops: init does not run again while OpenSSL holds the engine. Used by both engines'
// control commands, init and finish.
#pragma once

#include <openssl/engine.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string_view>

namespace engine_settings {

// Raises `reason` on the engine's own error library with the text `detail` (may be null),
// recording the raising function and source position.
using RaiseFunction = void (*)(int reason, const char* detail, const char* file, int line,
                               const char* function);

class SettingFailures {
public:
    static constexpr int kMaxSettings = 8;

    constexpr explicit SettingFailures(RaiseFunction raise) : m_raise(raise) {}
    SettingFailures(const SettingFailures&) = delete;
    SettingFailures& operator=(const SettingFailures&) = delete;

    // Records the failure of setting `slot` (0 to kMaxSettings - 1), replacing any earlier one;
    // `stopsStart` makes engine init fail with it.
    void record(int slot, bool stopsStart, int reason, std::string_view detail);
    // The setting was honoured after all: its failure is forgotten.
    void clear(int slot);
    // Every failure is forgotten: the engine is gone.
    void forgetAll();
    // Raises the setting's recorded failure again; false when none.
    bool raise(int slot, const char* file, int line, const char* function);
    // Raises, in the order given, the recorded failures that stop the engine from starting; false
    // when none.
    bool raiseStartFailures(std::initializer_list<int> order, const char* file, int line,
                            const char* function);

    // Engine init succeeded (true) or engine finish ran (false).
    void noteStarted(bool started) { m_started.store(started); }
    bool started() const { return m_started.load(); }
    // A setting of the started engine `e` failed (its error raised already): unless something
    // besides OpenSSL's default method tables holds `e` (a program, which sees the failed
    // command), `e` leaves them and stops, and the failure is recorded for its next init to
    // raise, named; true then. False, with the defaults kept, when `e` still runs.
    bool stopStarted(ENGINE* e, int slot, int reason, std::string_view detail);

private:
    struct Failure {
        bool failed;
        bool stopsStart;
        int reason;
        char* detail;  // malloc'd, or null
    };

    bool raiseLocked(const Failure& failure, const char* file, int line, const char* function);
    void replaceLocked(int slot, Failure next);

    // Written by the control commands, read by engine init and the key loaders, which OpenSSL may
    // run on other threads. Nothing here has a destructor: engine destroy reaches this state from
    // OpenSSL's exit handler, after the static objects of the engine's library are gone.
    std::mutex m_mutex;
    Failure m_failures[kMaxSettings]{};
    std::atomic<bool> m_started{false};
    RaiseFunction m_raise;
};

}  // namespace engine_settings
