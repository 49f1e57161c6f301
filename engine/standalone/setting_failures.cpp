// Failed standalone settings.
#include "standalone/setting_failures.h"

#include <openssl/err.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "util/errors.h"

namespace tveng {
namespace {

// Engine destroy reaches this state from OpenSSL's exit handler, which runs after the static
// objects of this library are destroyed: nothing here has a destructor, and the texts are freed by
// forgetSettingFailures.
struct Failure {
    bool failed;
    bool stopsStart;
    int reason;
    char* detail;  // "<setting> = <value>: <cause>" (malloc'd), or null
};

constexpr int kSettingCount = 4;

// Written by the control commands and read by engine init and the key loaders, which OpenSSL
// may run on other threads.
std::mutex g_mutex;
Failure g_failures[kSettingCount];

static_assert(std::is_trivially_destructible_v<std::mutex> &&
                  std::is_trivially_destructible_v<Failure>,
              "state reached at exit must outlive the library's static destructors");

Failure& failureOf(Setting setting) {
    return g_failures[static_cast<int>(setting)];
}

// Raises the failure (under the mutex); false when there is none.
bool raiseFailure(const Failure& failure, const char* file, int line, const char* function) {
    if (!failure.failed) {
        return false;
    }
    raiseEngine(failure.reason, file, line, function, failure.detail);
    return true;
}

// Puts `next` in the setting's place (under the mutex) and frees the text it held.
void replaceFailure(Setting setting, Failure next) {
    Failure& slot = failureOf(setting);
    std::free(slot.detail);
    slot = next;
}

}  // namespace

void noteSettingFailure(Setting setting, std::string_view name, std::string_view shownValue) {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long last = ERR_peek_last_error_data(&data, &flags);
    const int reason =
        ERR_GET_LIB(last) == ERR_TVENG_library_code() ? ERR_GET_REASON(last) : ERR_R_OPERATION_FAIL;
    std::string detail = std::string(name) + " = " + std::string(shownValue);
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
        detail += std::string(": ") + data;
    }
    TVENG_ERR_DATA(reason, detail.c_str());
    const std::lock_guard<std::mutex> guard(g_mutex);
    replaceFailure(setting,
                   Failure{true, setting != Setting::rand_token, reason, strdup(detail.c_str())});
}

void noteUnknownSetting(std::string_view name) {
    const std::string detail = std::string(name) +
                               ": no such setting (the settings are enable_rand, pkcs11_path and "
                               "rand_token)";
    TVENG_ERR_DATA(wrong_ctrl, detail.c_str());
    const std::lock_guard<std::mutex> guard(g_mutex);
    replaceFailure(Setting::unknown, Failure{true, true, wrong_ctrl, strdup(detail.c_str())});
}

void noteSettingIncomplete(Setting setting, int reason, std::string_view detail) {
    const std::string text(detail);
    const std::lock_guard<std::mutex> guard(g_mutex);
    replaceFailure(setting, Failure{true, true, reason, strdup(text.c_str())});
}

void clearSettingFailure(Setting setting) {
    const std::lock_guard<std::mutex> guard(g_mutex);
    replaceFailure(setting, Failure{});
}

void forgetSettingFailures() {
    const std::lock_guard<std::mutex> guard(g_mutex);
    for (int setting = 0; setting < kSettingCount; ++setting) {
        replaceFailure(static_cast<Setting>(setting), Failure{});
    }
}

bool raiseSettingFailure(Setting setting, const char* file, int line, const char* function) {
    const std::lock_guard<std::mutex> guard(g_mutex);
    return raiseFailure(failureOf(setting), file, line, function);
}

bool raiseStartFailure(const char* file, int line, const char* function) {
    const std::lock_guard<std::mutex> guard(g_mutex);
    bool raised = false;
    // An unknown setting first: OpenSSL skipped the settings after it.
    for (const Setting setting :
         {Setting::unknown, Setting::enable_rand, Setting::pkcs11_path, Setting::rand_token}) {
        const Failure& failure = failureOf(setting);
        raised = (failure.stopsStart && raiseFailure(failure, file, line, function)) || raised;
    }
    return raised;
}

}  // namespace tveng
