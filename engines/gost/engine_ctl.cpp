// Engine control commands and the engine object they act on.
#include "engine_ctl.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "gost-common/engine_commands.h"
#include "gost-common/gost_key_types.h"
#include "gost_err.h"
#include "gost_settings.h"

namespace {

std::atomic<ENGINE*> g_bound{nullptr};

int allocatedSlot(int which) {
    static int slots[2] = {-1, -1};
    static std::once_flag once;
    std::call_once(once, [] {
        slots[0] = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        slots[1] = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    return slots[which];
}

}  // namespace

void gost_engine_set_bound(ENGINE* e) {
    g_bound.store(e);
}

ENGINE* gost_engine_bound() {
    return g_bound.load();
}

bool gost_engine_may_make_key(int type) {
    const char* other = nullptr;
    if (gost_key_type_owner(type, gost_engine_bound(), &other) != GostKeyTypeOwner::other) {
        return true;
    }
    const std::string detail = std::string(OBJ_nid2sn(type)) + " keys take the methods of " +
                               other +
                               ", the default for them, which cannot use this engine's "
                               "keys: make the key with " +
                               other + " or make tvgost the default for the key type";
    GOST_ERR_DETAIL(GOST_R_KEY_TYPE_OF_OTHER_ENGINE, detail.c_str());
    return false;
}

int gost_engine_slot_session() {
    return allocatedSlot(0);
}

int gost_engine_slot_hash_type() {
    return allocatedSlot(1);
}

// The session and "get" commands carry pointers: they are internal, so the text-command path
// (configuration files, ENGINE_ctrl_cmd_string) can never hand them a string to store or write to.
// The hashing mode is internal too: set from a text, it would send every GOST digest to a token
// session that only the plug-in core hands over, for the operation it runs.
const ENGINE_CMD_DEFN gost_engine_cmd_defns[] = {
    // OpenSSL walks the table by ascending command number.
    {GOST_CTRL_CRYPT_PARAMS, "CRYPT_PARAMS", "OID of default GOST 28147-89 parameters",
     ENGINE_CMD_FLAG_STRING},
    {GOST_CTRL_PBE_PARAMS, "PBE_PARAMS", "Shortname of default digest alg for PBE",
     ENGINE_CMD_FLAG_STRING},
    {GOST_CTRL_SET_SESSION, "SET_SESSION", "Set pkcs11 session for next operation",
     ENGINE_CMD_FLAG_INTERNAL},
    {GOST_CTRL_GET_SESSION, "GET_SESSION", "Get pkcs11 session for next operation",
     ENGINE_CMD_FLAG_INTERNAL},
    {GOST_CTRL_SET_HASH_TYPE, "SET_HASH_TYPE",
     "Set hash type(software/hardware) for next operation", ENGINE_CMD_FLAG_INTERNAL},
    {GOST_CTRL_GET_HASH_TYPE, "GET_HASH_TYPE",
     "Get hash type(software/hardware) for next operation", ENGINE_CMD_FLAG_INTERNAL},
    {0, nullptr, nullptr, 0},
};

int gost_engine_ctrl(ENGINE* e, int cmd, long i, void* p, void (*)(void)) {
    return gost_guard(0, [&] {
        // The engine answers OpenSSL's questions about its command table itself, so that it sees
        // the names a configuration gives it.
        if (engine_settings::isCommandQuery(cmd)) {
            const int answer =
                engine_settings::answerCommandQuery(gost_engine_cmd_defns, cmd, i, p);
            if (cmd == ENGINE_CTRL_GET_CMD_FROM_NAME && p != nullptr) {
                gost_settings_note_name(static_cast<const char*>(p), answer);
            }
            return answer;
        }
        switch (cmd) {
            case GOST_CTRL_SET_SESSION:
                OPENSSL_free(ENGINE_get_ex_data(e, GOST_ENGINE_SLOT_SESSION));
                return ENGINE_set_ex_data(e, GOST_ENGINE_SLOT_SESSION, p);
            case GOST_CTRL_GET_SESSION:
                if (p == nullptr) {
                    return 0;
                }
                *static_cast<void**>(p) = ENGINE_get_ex_data(e, GOST_ENGINE_SLOT_SESSION);
                return 1;
            case GOST_CTRL_SET_HASH_TYPE:
                return ENGINE_set_ex_data(e, GOST_ENGINE_SLOT_HASH_TYPE,
                                          reinterpret_cast<void*>(static_cast<intptr_t>(i)));
            case GOST_CTRL_GET_HASH_TYPE:
                if (p != nullptr) {
                    *static_cast<intptr_t*>(p) = reinterpret_cast<intptr_t>(
                        ENGINE_get_ex_data(e, GOST_ENGINE_SLOT_HASH_TYPE));
                }
                return 1;
            default:
                return gost_settings_set(cmd, static_cast<const char*>(p));
        }
    });
}
