// The GOST engine's settings, checked when given and kept as NIDs, which every thread may read.
#include "gost_settings.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_ctl.h"
#include "gost-common/setting_failures.h"
#include "gost-common/setting_names.h"
#include "gost_err.h"
#include "orig/gost89_params.h"

namespace {

// Why a text is not a value of the setting, with the reason to raise.
struct Refusal {
    int reason = 0;
    const char* cause = nullptr;
};

// The parameter set a text names ("" is the default, CryptoPro-A); 0 when none.
int paramSetOf(const char* text, Refusal* refusal) {
    if (*text == '\0') {
        return NID_id_Gost28147_89_CryptoPro_A_ParamSet;
    }
    ERR_set_mark();  // a text that is no object name leaves OpenSSL's parsing errors
    const int nid = OBJ_txt2nid(text);
    ERR_pop_to_mark();
    if (nid != NID_undef && gost_cipher_info_by_nid(nid) != nullptr) {
        return nid;
    }
    refusal->reason =
        nid == NID_undef ? GOST_R_INVALID_CIPHER_PARAM_OID : GOST_R_INVALID_CIPHER_PARAMS;
    refusal->cause =
        "not a GOST 28147-89 parameter set (id-Gost28147-89-CryptoPro-A-ParamSet to "
        "-D-ParamSet, id-tc26-gost-28147-param-Z, id-Gost28147-89-TestParamSet, or an OID of "
        "one)";
    return 0;
}

// The PRF of the digest a text names ("" is the default, HMAC-Streebog-512); 0 when none.
int pbePrfOf(const char* text, Refusal* refusal) {
    struct Row {
        const char* digest;
        int prf;
    };
    static const Row kRows[] = {
        {"md_gost12_512", NID_id_tc26_hmac_gost_3411_2012_512},
        {"md_gost12_256", NID_id_tc26_hmac_gost_3411_2012_256},
        {"md_gost94", NID_id_HMACGostR3411_94},
    };
    if (*text == '\0') {
        return NID_id_tc26_hmac_gost_3411_2012_512;
    }
    for (const Row& row : kRows) {
        if (std::strcmp(text, row.digest) == 0) {
            return row.prf;
        }
    }
    refusal->reason = GOST_R_INVALID_DIGEST_TYPE;
    refusal->cause = "not md_gost12_256, md_gost12_512 or md_gost94";
    return 0;
}

struct Setting {
    int command;
    const char* name;
    const char* environment;  // the variable that overrides it
    int (*valueOf)(const char* text, Refusal* refusal);
    int defaultValue;
};

const Setting kSettings[] = {
    {GOST_CTRL_CRYPT_PARAMS, "CRYPT_PARAMS", "CRYPT_PARAMS", paramSetOf,
     NID_id_Gost28147_89_CryptoPro_A_ParamSet},
    {GOST_CTRL_PBE_PARAMS, "PBE_PARAMS", "GOST_PBE_HMAC", pbePrfOf,
     NID_id_tc26_hmac_gost_3411_2012_512},
};
constexpr int kSettingCount = sizeof kSettings / sizeof kSettings[0];

// Failure records of each setting: its command, its environment variable, and a name that is a form
// of its name.
constexpr int commandSlot(int index) {
    return index;
}
constexpr int environmentSlot(int index) {
    return kSettingCount + index;
}
constexpr int unknownSlot(int index) {
    return 2 * kSettingCount + index;
}
static_assert(3 * kSettingCount <= engine_settings::SettingFailures::kMaxSettings,
              "a failure record for each");

void raiseOnGost(int reason, const char* detail, const char* file, int line, const char* function) {
    ERR_GOST_raise_detail(function, reason, detail, file, line);
}

engine_settings::SettingFailures g_failures{raiseOnGost};

// The values taken (0: none, the default holds) and whether the environment gave them: its values
// win over the commands'. Written by binding and the commands, read by the ciphers on any thread.
std::atomic<int> g_values[kSettingCount];
std::atomic<bool> g_fromEnvironment[kSettingCount];

const Setting* settingOfCommand(int command) {
    for (const Setting& setting : kSettings) {
        if (setting.command == command) {
            return &setting;
        }
    }
    return nullptr;
}

int indexOf(const Setting& setting) {
    return static_cast<int>(&setting - kSettings);
}

// Raises a setting's failure and keeps it: engine init raises it again, and the started engine,
// which init will not reach again, stops now unless a program holds it.
void refuse(int slot, int reason, const std::string& detail) {
    GOST_ERR_DETAIL(reason, detail.c_str());
    ENGINE* engine = gost_engine_bound();
    if (g_failures.started() && engine != nullptr &&
        g_failures.stopStarted(engine, slot, reason, detail)) {
        return;
    }
    g_failures.record(slot, true, reason, detail);
}

}  // namespace

void gost_settings_bind() {
    for (const Setting& setting : kSettings) {
        const int index = indexOf(setting);
        g_values[index].store(0);
        g_fromEnvironment[index].store(false);
        const char* text = std::getenv(setting.environment);
        if (text == nullptr) {
            continue;
        }
        Refusal refusal;
        const int value = setting.valueOf(text, &refusal);
        if (value == 0) {
            g_failures.record(environmentSlot(index), true, refusal.reason,
                              std::string("environment variable ") + setting.environment + " = " +
                                  text + ": " + refusal.cause);
            continue;
        }
        g_values[index].store(value);
        g_fromEnvironment[index].store(true);
    }
}

int gost_settings_set(int cmd, const char* value) {
    const Setting* setting = settingOfCommand(cmd);
    if (setting == nullptr) {
        return -1;
    }
    const int index = indexOf(*setting);
    if (value == nullptr) {
        refuse(commandSlot(index), ERR_R_PASSED_NULL_PARAMETER,
               std::string(setting->name) + ": no value");
        return 0;
    }
    Refusal refusal;
    const int taken = setting->valueOf(value, &refusal);
    if (taken == 0) {
        refuse(commandSlot(index), refusal.reason,
               std::string(setting->name) + " = " + value + ": " + refusal.cause);
        return 0;
    }
    g_failures.clear(commandSlot(index));
    if (!g_fromEnvironment[index].load()) {
        g_values[index].store(taken);
    }
    return 1;
}

void gost_settings_note_name(const char* name, int answer) {
    if (const Setting* setting = settingOfCommand(answer)) {
        // Only before the start, where engine init raises it unless the setting's command runs:
        // a program may ask for the number of a setting of the running engine, and set it or not.
        if (!g_failures.started()) {
            g_failures.record(commandSlot(indexOf(*setting)), true, ERR_R_PASSED_INVALID_ARGUMENT,
                              std::string(name) + ": no value (OpenSSL passes none for EMPTY)");
        }
        return;
    }
    if (answer > 0) {
        return;  // one of the plug-in core's commands
    }
    for (const Setting& setting : kSettings) {
        if (engine_settings::isFormOfName(name, setting.name)) {
            refuse(unknownSlot(indexOf(setting)), GOST_R_NO_SUCH_SETTING,
                   std::string(name) +
                       ": no such setting (the settings are CRYPT_PARAMS and PBE_PARAMS)");
            return;
        }
    }
}

void gost_settings_note_started(bool started) {
    g_failures.noteStarted(started);
}

bool gost_settings_raise_start_failure(const char* file, int line, const char* function) {
    // An unknown setting first: OpenSSL skipped the settings after it.
    return g_failures.raiseStartFailures({unknownSlot(0), unknownSlot(1), commandSlot(0),
                                          commandSlot(1), environmentSlot(0), environmentSlot(1)},
                                         file, line, function);
}

void gost_settings_forget() {
    for (int index = 0; index < kSettingCount; ++index) {
        g_values[index].store(0);
        g_fromEnvironment[index].store(false);
    }
    g_failures.forgetAll();
}

int gost_settings_value(int index, const char* file, int line, const char* function) {
    // A failed setting is raised again rather than left to the default: OpenSSL finds the
    // engine's ciphers by name even when the engine did not start.
    bool failed = false;
    for (const int slot : {unknownSlot(index), commandSlot(index), environmentSlot(index)}) {
        failed = g_failures.raise(slot, file, line, function) || failed;
    }
    if (failed) {
        return 0;
    }
    const int value = g_values[index].load();
    return value != 0 ? value : kSettings[index].defaultValue;
}
