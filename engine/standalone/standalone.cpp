// Standalone control commands and key loaders.
#include "standalone/standalone.h"

#include <openssl/err.h>

#include <cstring>

#include "standalone/key_loader.h"
#include "standalone/module.h"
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
        const auto* text = static_cast<const char*>(argument);
        switch (command) {
            case kEnableRand:
                return boolCaller(e, text, enableRand);
            case kPkcs11Path:
                return stringCaller(e, text, tv_eng_standalone_set_pkcs11_path) == 1 ? 1 : 0;
            default:
                return stringCaller(e, text, tv_eng_standalone_set_rand_token) == 1 ? 1 : 0;
        }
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
    int ok = standaloneModuleUnload();
    if (ENGINE_set_ctrl_function(e, nullptr) != 1 || ENGINE_set_cmd_defns(e, nullptr) != 1) {
        ok = 0;
    }
    return ok;
}

}  // namespace tveng
