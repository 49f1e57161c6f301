// The GOST engine's control commands: the token session and hashing mode handed over by the
// plug-in core, and the two text settings (default 28147-89 parameter set, PBE digest).
#pragma once

#include <openssl/engine.h>

#define GOST_CTRL_CRYPT_PARAMS (ENGINE_CMD_BASE + 0)
#define GOST_CTRL_PBE_PARAMS (ENGINE_CMD_BASE + 1)
#define GOST_CTRL_SET_SESSION (ENGINE_CMD_BASE + 2)
#define GOST_CTRL_GET_SESSION (ENGINE_CMD_BASE + 3)
#define GOST_CTRL_SET_HASH_TYPE (ENGINE_CMD_BASE + 4)
#define GOST_CTRL_GET_HASH_TYPE (ENGINE_CMD_BASE + 5)

// ENGINE extra-data slots of the current session record and the hashing mode. They are
// allocated, not fixed: OpenSSL's dynamic loader keeps its own data in the low slots.
int gost_engine_slot_session();
int gost_engine_slot_hash_type();
#define GOST_ENGINE_SLOT_SESSION gost_engine_slot_session()
#define GOST_ENGINE_SLOT_HASH_TYPE gost_engine_slot_hash_type()

// The engine object this process has bound; null before binding and after destruction. Its
// hashing mode and session serve the digests whichever engine OpenSSL holds as their default, and
// it makes the keys of programs that pass it explicitly.
void gost_engine_set_bound(ENGINE* e);
ENGINE* gost_engine_bound();
// Whether the engine may make a signing key of type `type`: not when OpenSSL gives the type
// another engine's methods, which would take the key for theirs and fail to sign (refused,
// named). MAC keys are alike in both engines and are made whichever serves them.
bool gost_engine_may_make_key(int type);

extern const ENGINE_CMD_DEFN gost_engine_cmd_defns[];
// The control function; the engine sets ENGINE_FLAGS_MANUAL_CMD_CTRL, so it also answers the
// command-table questions. The two settings are gost_settings'.
int gost_engine_ctrl(ENGINE* e, int cmd, long i, void* p, void (*f)(void));
