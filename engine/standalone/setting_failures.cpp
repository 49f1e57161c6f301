// Failed standalone settings.
#include "standalone/setting_failures.h"

#include <openssl/err.h>

#include <mutex>
#include <string>

#include "util/errors.h"

namespace tveng {
namespace {

struct Failure {
    bool failed = false;
    int reason = 0;
    std::string detail;  // "<setting> = <value>: <cause>"
};

constexpr int kSettingCount = 3;

// Written by the control commands and read by engine init and the key loaders, which OpenSSL
// may run on other threads.
std::mutex g_mutex;
Failure g_failures[kSettingCount];

Failure& failureOf(Setting setting) {
    return g_failures[static_cast<int>(setting)];
}

}  // namespace

void noteSettingFailure(Setting setting, std::string_view name, std::string_view shownValue) {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long last = ERR_peek_last_error_data(&data, &flags);
    Failure failure;
    failure.failed = true;
    failure.reason =
        ERR_GET_LIB(last) == ERR_TVENG_library_code() ? ERR_GET_REASON(last) : ERR_R_OPERATION_FAIL;
    failure.detail = std::string(name) + " = " + std::string(shownValue);
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
        failure.detail += std::string(": ") + data;
    }
    TVENG_ERR_DATA(failure.reason, failure.detail.c_str());
    const std::lock_guard<std::mutex> guard(g_mutex);
    failureOf(setting) = std::move(failure);
}

void clearSettingFailure(Setting setting) {
    const std::lock_guard<std::mutex> guard(g_mutex);
    failureOf(setting) = Failure{};
}

void forgetSettingFailures() {
    const std::lock_guard<std::mutex> guard(g_mutex);
    for (Failure& failure : g_failures) {
        failure = Failure{};
    }
}

bool raiseSettingFailure(Setting setting, const char* file, int line, const char* function) {
    const std::lock_guard<std::mutex> guard(g_mutex);
    const Failure& failure = failureOf(setting);
    if (!failure.failed) {
        return false;
    }
    raiseEngine(failure.reason, file, line, function, failure.detail.c_str());
    return true;
}

bool raiseStartFailure(const char* file, int line, const char* function) {
    for (const Setting setting : {Setting::enable_rand, Setting::pkcs11_path}) {
        if (raiseSettingFailure(setting, file, line, function)) {
            return true;
        }
    }
    return false;
}

}  // namespace tveng
