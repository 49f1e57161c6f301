// Binding and commanding the GOST engine through OpenSSL's ENGINE interface (1.1.1 API level).
#include "GostEngineBinding.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <boost/throw_exception.hpp>

#include "Exception.h"
#include "engine.h"

namespace gostengine {

namespace {

// Builds the exception before ENGINE_finish and ENGINE_free run, so its code and text come from
// the error queue as the failed call left it, not from the cleanup. The flag is true only once
// ENGINE_init has succeeded, so the functional reference is given up only when one was taken;
// ENGINE_free drops the structural one from ENGINE_by_id.
[[noreturn]] void fail(ENGINE* engine, bool initialised) {
    const OpensslException error;
    if (initialised) {
        ENGINE_finish(engine);
    }
    if (engine != nullptr) {
        ENGINE_free(engine);
    }
    BOOST_THROW_EXCEPTION(error);
}

}  // namespace

ENGINE* bindDefault() {
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_ALL_BUILTIN, nullptr);
    ENGINE_load_tvgost();
    // ENGINE_load_tvgost just above is what lets this lookup by id find the engine.
    ENGINE* engine = ENGINE_by_id(kGostEngineId);
    if (engine == nullptr) {
        // Nothing is held yet, so this throws directly instead of going through fail.
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    ENGINE_register_complete(engine);
    if (ENGINE_init(engine) != 1) {
        fail(engine, false);
    }
    if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) {
        fail(engine, true);
    }
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // Drops errors the successful steps may have queued, since OpensslException reads the last
    // queued error and would otherwise report a stale one.
    ERR_clear_error();
    return engine;
}

bool setSession(ENGINE* engine, PKCS11_session_ref* session) {
    // ENGINE_ctrl_cmd reports success as 1; any other result is false.
    return ENGINE_ctrl_cmd(engine, "SET_SESSION", 0, session, nullptr, 0) == 1;
}

int setHashType(ENGINE* engine, bool hardware) {
    return ENGINE_ctrl_cmd(engine, "SET_HASH_TYPE", hardware ? 1 : 0, nullptr, nullptr, 0);
}

void release(ENGINE* engine) {
    // Both command results are ignored; the ERR_clear_error below discards any errors they queue.
    // Finish comes before free so the functional reference goes before the structural one.
    ENGINE_ctrl_cmd(engine, "SET_HASH_TYPE", 0, nullptr, nullptr, 0);
    ENGINE_ctrl_cmd(engine, "SET_SESSION", 0, nullptr, nullptr, 0);
    ERR_clear_error();
    ENGINE_finish(engine);
    ENGINE_free(engine);
}

}  // namespace gostengine
