// Failed engine settings.
#include "gost-common/setting_failures.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace engine_settings {

static_assert(std::is_trivially_destructible_v<SettingFailures>,
              "state reached at exit must outlive the library's static destructors");

void SettingFailures::record(int slot, bool stopsStart, int reason, std::string_view detail) {
    const std::string text(detail);
    const std::lock_guard<std::mutex> guard(m_mutex);
    replaceLocked(slot, Failure{true, stopsStart, reason, strdup(text.c_str())});
}

void SettingFailures::clear(int slot) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    replaceLocked(slot, Failure{});
}

void SettingFailures::forgetAll() {
    const std::lock_guard<std::mutex> guard(m_mutex);
    for (int slot = 0; slot < kMaxSettings; ++slot) {
        replaceLocked(slot, Failure{});
    }
}

void SettingFailures::stopStarted(ENGINE* e, int slot, int reason, std::string_view detail) {
    record(slot, true, reason, detail);
    // Each default the engine holds keeps a reference that started it; the last one let go
    // finishes it (OpenSSL's configuration loader skips the rest of the section and holds none).
    ENGINE_unregister_RAND(e);
    ENGINE_unregister_RSA(e);
    ENGINE_unregister_DSA(e);
    ENGINE_unregister_DH(e);
    ENGINE_unregister_EC(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
}

bool SettingFailures::raise(int slot, const char* file, int line, const char* function) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return slot >= 0 && slot < kMaxSettings && raiseLocked(m_failures[slot], file, line, function);
}

bool SettingFailures::raiseStartFailures(std::initializer_list<int> order, const char* file,
                                         int line, const char* function) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    bool raised = false;
    for (const int slot : order) {
        if (slot >= 0 && slot < kMaxSettings && m_failures[slot].stopsStart) {
            raised = raiseLocked(m_failures[slot], file, line, function) || raised;
        }
    }
    return raised;
}

bool SettingFailures::raiseLocked(const Failure& failure, const char* file, int line,
                                  const char* function) {
    if (!failure.failed) {
        return false;
    }
    m_raise(failure.reason, failure.detail, file, line, function);
    return true;
}

void SettingFailures::replaceLocked(int slot, Failure next) {
    if (slot < 0 || slot >= kMaxSettings) {
        std::free(next.detail);
        return;
    }
    std::free(m_failures[slot].detail);
    m_failures[slot] = next;
}

}  // namespace engine_settings
