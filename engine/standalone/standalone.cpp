// Standalone control commands and key loaders.
#include "standalone/standalone.h"

#include <openssl/err.h>

#include <cstring>
#include <string_view>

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

bool raiseRandTokenFailure() {
    return TVENG_RAISE_SETTING_FAILURE(Setting::rand_token);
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

// Runs one setting's command and keeps its outcome for engine init, the key loaders and random
// (the commands and the settings are in the same order). A URI is shown without its query,
// where a PIN may be.
int applySetting(ENGINE* e, int command, const char* text) {
    const auto setting = static_cast<Setting>(command - kEnableRand);
    if (runSetting(e, command, text) == 1) {
        clearSettingFailure(setting);
        return 1;
    }
    const std::string_view value(text);
    noteSettingFailure(setting, kCommands[command - kEnableRand].cmd_name,
                       command == kRandToken ? value.substr(0, value.find('?')) : value);
    if (command == kRandToken) {
        // Random was asked of a token that cannot give it: the engine's random method is offered
        // all the same and fails, rather than leave OpenSSL's own in its place.
        tokenRandExplainMissingSource(raiseRandTokenFailure);
        enableRand(e, true);
    }
    return 0;
}

int handleCtrl(ENGINE* e, int command, long, void* argument, void (*)(void)) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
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
    if (ENGINE_set_load_privkey_function(e, loadPrivateKey) != 1 ||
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
    int ok = standaloneModuleUnload();
    if (ENGINE_set_ctrl_function(e, nullptr) != 1 || ENGINE_set_cmd_defns(e, nullptr) != 1) {
        ok = 0;
    }
    return ok;
}

}  // namespace tveng
