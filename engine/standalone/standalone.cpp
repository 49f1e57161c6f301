// Standalone control commands and key loaders.
#include "standalone/standalone.h"

#include <openssl/err.h>

#include <cstring>
#include <string>
#include <string_view>

#include "gost-common/engine_commands.h"
#include "gost-common/setting_names.h"
#include "hard/token_rand.h"
#include "standalone/key_loader.h"
#include "standalone/module.h"
#include "standalone/setting_failures.h"
#include "tv/c_boundary_guard.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace tveng {
namespace {

constexpr int kEnableRand = 200;
constexpr int kPkcs11Path = 201;
constexpr int kRandToken = 202;

const ENGINE_CMD_DEFN kCommands[] = {
    {kEnableRand, "enable_rand", "Enable rand method", ENGINE_CMD_FLAG_STRING},
    {kPkcs11Path, "pkcs11_path", "Path to PKCS#11 library", ENGINE_CMD_FLAG_STRING},
    {kRandToken, "rand_token", "Rand token URI", ENGINE_CMD_FLAG_STRING},
    {0, nullptr, nullptr, 0},
};

// "yes" and "no", exactly.
int boolCaller(ENGINE* e, const char* argument, int (*target)(ENGINE*, bool)) {
    if (std::strcmp(argument, "yes") == 0) {
        return target(e, true);
    }
    if (std::strcmp(argument, "no") == 0) {
        return target(e, false);
    }
    TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
    return 0;
}

int stringCaller(ENGINE*, const char* argument, int (*target)(const char*)) {
    return target(argument);
}

int enableRand(ENGINE* e, bool enable) {
    return tv_eng_rand_enable(e, enable ? 1 : 0);
}

// Why random was asked of the engine without a token to give it: the failed "rand_token", or
// none given.
bool explainMissingRandSource() {
    if (!TVENG_RAISE_SETTING_FAILURE(Setting::rand_token)) {
        TVENG_ERR_DATA(session_not_set, "enable_rand = yes: rand_token is not set");
    }
    return true;
}

// Whether "enable_rand" was given or asked for, since the engine was made: a token random is
// used only once it is switched on.
bool g_enableRandSeen = false;

// Whether a name asked of the command table that is none of the settings is a form a person may
// write for one. Any other name is taken for another engine's command, which programs probe for
// (optionally, so that a refusal is no failure of theirs): it is only refused.
bool meantAsSetting(const char* name) {
    for (const ENGINE_CMD_DEFN* command = kCommands; command->cmd_name != nullptr; ++command) {
        if (engine_settings::isFormOfName(name, command->cmd_name)) {
            return true;
        }
    }
    return false;
}

// The command-table questions. A setting asked for by name before the start is recorded as having
// no value until its command runs: OpenSSL asks for the name of a configuration line whose value is
// EMPTY, then passes nothing. A name meant as a setting that is none of them is recorded too.
// Either stops the engine from starting, naming it (OpenSSL drops the error and skips the settings
// after it).
int answerQuery(int command, long number, void* argument) {
    const int answer = engine_settings::answerCommandQuery(kCommands, command, number, argument);
    if (command != ENGINE_CTRL_GET_CMD_FROM_NAME || argument == nullptr) {
        return answer;
    }
    const char* name = static_cast<const char*>(argument);
    if (answer >= kEnableRand && answer <= kRandToken && !engineStarted()) {
        // Only before the start: a program may ask for the number of a setting of the running
        // engine, and set it or not.
        g_enableRandSeen = g_enableRandSeen || answer == kEnableRand;
        noteSettingIncomplete(static_cast<Setting>(answer - kEnableRand),
                              ERR_R_PASSED_INVALID_ARGUMENT,
                              std::string(name) + ": no value (OpenSSL passes none for EMPTY)");
    } else if (answer < 0 && meantAsSetting(name)) {
        noteUnknownSetting(name);
    }
    return answer;
}

int runSetting(ENGINE* e, int command, const char* text) {
    switch (command) {
        case kEnableRand:
            return boolCaller(e, text, enableRand);
        case kPkcs11Path:
            return stringCaller(e, text, tv_eng_standalone_set_pkcs11_path) == 1 ? 1 : 0;
        default:
            return stringCaller(e, text, tv_eng_standalone_set_rand_token) == 1 ? 1 : 0;
    }
}

// A setting's value as errors show it: a URI without its query, where a PIN may be.
std::string_view shownValue(int command, std::string_view text) {
    return command == kRandToken ? text.substr(0, text.find('?')) : text;
}

// Runs one setting's command and keeps its outcome for engine init, the key loaders and random
// (the commands and the settings are in the same order).
int applySetting(ENGINE* e, int command, const char* text) {
    const auto setting = static_cast<Setting>(command - kEnableRand);
    if (command != kPkcs11Path) {
        tokenRandExplainMissingSource(explainMissingRandSource);
    }
    g_enableRandSeen = g_enableRandSeen || command == kEnableRand;
    if (runSetting(e, command, text) == 1) {
        clearSettingFailure(setting);
        if (command == kRandToken && !g_enableRandSeen) {
            noteSettingIncomplete(Setting::enable_rand, wrong_ctrl,
                                  "rand_token = " + std::string(shownValue(command, text)) +
                                      ": enable_rand is not set (enable_rand = yes has OpenSSL "
                                      "take its random from this token)");
        }
        return 1;
    }
    noteSettingFailure(setting, kCommands[command - kEnableRand].cmd_name,
                       shownValue(command, text));
    if (command == kRandToken) {
        // Random was asked of a token that cannot give it: the engine's random method is offered
        // all the same and fails, rather than leave OpenSSL's own in its place.
        enableRand(e, true);
    }
    return 0;
}

int handleCtrl(ENGINE* e, int command, long number, void* argument, void (*)(void)) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        if (engine_settings::isCommandQuery(command)) {
            return answerQuery(command, number, argument);
        }
        if (command < kEnableRand || command > kRandToken) {
            TVENG_ERR(wrong_ctrl);
            return 0;
        }
        if (argument == nullptr) {
            TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        return applySetting(e, command, static_cast<const char*>(argument));
    });
}

}  // namespace

int tv_eng_standalone_init(ENGINE* e) {
    // The control function answers the command-table questions itself, so that it sees the names
    // of the configuration's settings.
    if (ENGINE_set_flags(e, ENGINE_get_flags(e) | ENGINE_FLAGS_MANUAL_CMD_CTRL) != 1 ||
        ENGINE_set_load_privkey_function(e, loadPrivateKey) != 1 ||
        ENGINE_set_load_pubkey_function(e, loadPublicKey) != 1 ||
        ENGINE_set_cmd_defns(e, kCommands) != 1) {
        return 0;
    }
    if (ENGINE_set_ctrl_function(e, handleCtrl) != 1) {
        ENGINE_set_cmd_defns(e, nullptr);
        return 0;
    }
    return 1;
}

int tv_eng_standalone_destroy(ENGINE* e) {
    forgetSettingFailures();
    g_enableRandSeen = false;
    int ok = standaloneModuleUnload();
    if (ENGINE_set_ctrl_function(e, nullptr) != 1 || ENGINE_set_cmd_defns(e, nullptr) != 1) {
        ok = 0;
    }
    return ok;
}

}  // namespace tveng
