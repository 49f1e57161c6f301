// Failed standalone settings, kept in the shared record of failed engine settings.
#include "standalone/setting_failures.h"

#include <openssl/err.h>

#include <string>

#include "gost-common/setting_failures.h"
#include "util/errors.h"
#include "util/lifecycle.h"

namespace tveng {
namespace {

// Puts the detail last, in the order raiseEngine takes, for the raiser callback that the record
// calls.
void raiseOnEngine(int reason, const char* detail, const char* file, int line,
                   const char* function) {
    raiseEngine(reason, file, line, function, detail);
}

// One record per process, with a slot for each Setting, raising through raiseOnEngine.
engine_settings::SettingFailures g_failures{raiseOnEngine};

// Slots follow the enum values: enable_rand 0, pkcs11_path 1, rand_token 2, unknown 3.
int slotOf(Setting setting) {
    return static_cast<int>(setting);
}

// Keeps a failure raised already: engine init raises it again, and the started engine, which init
// will not reach again, stops now unless a program holds it.
void keepFailure(Setting setting, int reason, const std::string& detail) {
    ENGINE* engine = boundEngine();
    // A started engine that is still bound goes to stopStarted; when that returns true, the
    // failure is handled there and is not recorded as well.
    if (g_failures.started() && engine != nullptr &&
        g_failures.stopStarted(engine, slotOf(setting), reason, detail)) {
        return;
    }
    // The flag is false only for rand_token, while noteSettingIncomplete always passes true: a
    // failed rand_token is left out of the start failures and makes random fail instead.
    g_failures.record(slotOf(setting), setting != Setting::rand_token, reason, detail);
}

}  // namespace

void noteSettingFailure(Setting setting, std::string_view name, std::string_view shownValue) {
    const char* data = nullptr;
    int flags = 0;
    // The reason is taken from the newest queued error only when that error is this engine's;
    // another library's error, such as a system error, becomes ERR_R_OPERATION_FAIL.
    const unsigned long last = ERR_peek_last_error_data(&data, &flags);
    const int reason =
        ERR_GET_LIB(last) == ERR_TVENG_library_code() ? ERR_GET_REASON(last) : ERR_R_OPERATION_FAIL;
    std::string detail = std::string(name) + " = " + std::string(shownValue);
    // The error's data is appended only when it is a non-empty text string, giving for example
    // "pkcs11_path = /x.so: <data>".
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
        detail += std::string(": ") + data;
    }
    TVENG_ERR_DATA(reason, detail.c_str());
    // It is raised first, so the queue holds the named failure, and then kept so that init, key
    // loads and random raise it again.
    keepFailure(setting, reason, detail);
}

void noteUnknownSetting(std::string_view name) {
    const std::string detail = std::string(name) +
                               ": no such setting (the settings are enable_rand, pkcs11_path and "
                               "rand_token)";
    TVENG_ERR_DATA(wrong_ctrl, detail.c_str());
    keepFailure(Setting::unknown, wrong_ctrl, detail);
}

void noteSettingIncomplete(Setting setting, int reason, std::string_view detail) {
    g_failures.record(slotOf(setting), true, reason, detail);
}

void noteEngineStarted(bool started) {
    g_failures.noteStarted(started);
}

bool engineStarted() {
    return g_failures.started();
}

void clearSettingFailure(Setting setting) {
    g_failures.clear(slotOf(setting));
}

void forgetSettingFailures() {
    g_failures.forgetAll();
}

bool raiseSettingFailure(Setting setting, const char* file, int line, const char* function) {
    return g_failures.raise(slotOf(setting), file, line, function);
}

bool raiseStartFailure(const char* file, int line, const char* function) {
    // An unknown setting first: OpenSSL skipped the settings after it.
    return g_failures.raiseStartFailures(
        {slotOf(Setting::unknown), slotOf(Setting::enable_rand), slotOf(Setting::pkcs11_path),
         slotOf(Setting::rand_token)},
        file, line, function);
}

}  // namespace tveng
