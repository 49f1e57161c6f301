// The one engine of the process: creation, init/finish, destroy and the exported entry points.
#include "util/lifecycle.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "crypto/ciphers.h"
#include "crypto/digests.h"
#include "gost-common/engine_names.h"
#include "hard/token_rand.h"
#include "standalone/setting_failures.h"
#include "standalone/standalone.h"
#include "tv/c_boundary_guard.h"
#include "tv/standard_descriptors.h"
#include "tv_engine.h"
#include "util/crypt_context.h"
#include "util/ec_key_method.h"
#include "util/errors.h"
#include "util/lock.h"
#include "util/pkey_methods.h"
#include "util/rsa_method.h"

namespace tveng {
namespace {

constexpr const char* kEngineId = "tvengine";
constexpr const char* kEngineName = "Tavinel engine";

ENGINE* g_bound = nullptr;
bool g_standalone = false;

int engine_init(ENGINE* /*e*/) {
    // A setting of the configuration that could not be honoured stops the engine here, naming
    // itself: OpenSSL has dropped the error and would otherwise go on without it.
    if (g_standalone && TVENG_RAISE_START_FAILURE()) {
        return 0;
    }
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        if (createPkeyMethods() != 1) {
            return 0;
        }
        if (cryptGuardInit() != 1) {
            freePkeyMethods();
            return 0;
        }
        noteEngineStarted(true);
        return 1;
    });
}

int engine_finish(ENGINE* /*e*/) {
    noteEngineStarted(false);
    cryptRelease();
    freePkeyMethods();
    return 1;
}

int engine_destroy(ENGINE* e) {
    g_bound = nullptr;
    int ok = tokenRandCleanup(e);
    if (g_standalone) {
        ok &= tv_eng_standalone_destroy(e);
    }
    g_standalone = false;
    ok &= tv::guardCBoundary(0, raiseEngError, [&] {
        const int digests = destroy_digests(e);
        return digests & destroy_ciphers(e);
    });
    ok &= tv_eng_lock_free(e);
    ERR_unload_XTENG_strings();
    ERR_unload_GOST_strings();
    tv_eng_rsa_meth_free();
    tv_eng_ec_key_meth_free();
    return ok;
}

// Whether the requested id names this engine: "tvengine", or a path whose file is tvengine.so
// (OpenSSL passes the path when it loads an engine by file name).
bool idMatches(const char* id) {
    if (std::strcmp(id, kEngineId) == 0) {
        return true;
    }
    const char* slash = std::strrchr(id, '/');
    const char* base = slash != nullptr ? slash + 1 : id;
    return std::strcmp(base, "tvengine.so") == 0;
}

// Standalone mode's commands and loaders (standalone only), then the random source.
int createModes(ENGINE* e, bool standalone) {
    if (standalone && tv_eng_standalone_init(e) != 1) {
        return 0;
    }
    if (tokenRandInit(e) != 1) {
        if (standalone) {
            tv_eng_standalone_destroy(e);
        }
        return 0;
    }
    return 1;
}

void undoModes(ENGINE* e, bool standalone) {
    tokenRandCleanup(e);
    if (standalone) {
        tv_eng_standalone_destroy(e);
    }
}

}  // namespace

ENGINE* boundEngine() {
    return g_bound;
}

int engine_create(ENGINE* e, bool standalone) {
    if (g_bound != nullptr || gost_engine_names_held(kEngineId)) {
        TVENG_ALREADY_CREATED_ERR();
        return 0;
    }
    if (ENGINE_set_id(e, kEngineId) != 1 || ENGINE_set_name(e, kEngineName) != 1 ||
        ENGINE_set_flags(e, ENGINE_FLAGS_NO_REGISTER_ALL) != 1 ||
        ENGINE_set_pkey_meths(e, engine_pkey_meths) != 1 ||
        ENGINE_set_pkey_asn1_meths(e, engine_pkey_asn1_meths) != 1 ||
        ENGINE_set_init_function(e, engine_init) != 1 ||
        ENGINE_set_finish_function(e, engine_finish) != 1) {
        return 0;
    }
    ERR_load_GOST_strings();
    ERR_load_XTENG_strings();
    if (tv_eng_lock_new(e) != 1) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        ERR_unload_XTENG_strings();
        ERR_unload_GOST_strings();
        return 0;
    }
    if (tv_eng_rsa_meth_new() != 1 || tv_eng_ec_key_meth_new() != 1) {
        tv_eng_rsa_meth_free();
        tv_eng_lock_free(e);
        ERR_unload_XTENG_strings();
        ERR_unload_GOST_strings();
        return 0;
    }
    int digests = 0;
    int ciphers = 0;
    // A throw while building the method tables is reported as an allocation failure.
    const auto raiseNoMemory = [](int) { TVENG_ERR(ERR_R_MALLOC_FAILURE); };
    tv::guardCBoundaryVoid(raiseNoMemory, [&] {
        digests = create_digests(e);
        if (digests == 1) {
            ciphers = create_ciphers(e);
        }
    });
    const int modes = digests == 1 && ciphers == 1 ? createModes(e, standalone) : 0;
    if (modes != 1 || ENGINE_set_destroy_function(e, engine_destroy) != 1) {
        if (modes == 1) {
            undoModes(e, standalone);
        }
        if (ciphers == 1) {
            destroy_ciphers(e);
        }
        if (digests == 1) {
            destroy_digests(e);
        }
        tv_eng_ec_key_meth_free();
        tv_eng_rsa_meth_free();
        tv_eng_lock_free(e);
        ERR_unload_XTENG_strings();
        ERR_unload_GOST_strings();
        return 0;
    }
    g_bound = e;
    g_standalone = standalone;
    return 1;
}

}  // namespace tveng

using namespace tveng;

extern "C" {

int tv_eng_load_engine(void) {
    ENGINE* e = ENGINE_new();
    if (e == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    if (engine_create(e, false) != 1 || ENGINE_add(e) != 1) {
        ENGINE_free(e);
        return 0;
    }
    return 1;
}

ENGINE* tv_eng_get0_engine(void) {
    return g_bound;
}

int tv_eng_unload_engine(void) {
    ENGINE* e = g_bound;
    if (e == nullptr) {
        TVENG_ERR(engine_has_not_been_initialized);
        return 0;
    }
    if (ENGINE_remove(e) != 1 || ENGINE_free(e) != 1) {
        return 0;
    }
    if (g_bound == nullptr) {
        return 1;
    }
    TVENG_ERR(references_remained);
    return 0;
}

unsigned long v_check(unsigned long v) {
    // OpenSSL refuses a second load of this file in one process before it calls bind_engine (the
    // loaded copy's entry point is taken), naming no reason: this is the engine's only say.
    if (g_bound != nullptr) {
        TVENG_ERR(engine_has_been_already_created);
    }
    return v >= 0x30000UL ? 0x30000UL : 0;
}

int bind_engine(ENGINE* e, const char* id, const dynamic_fns* fns) {
    // Before the engine opens any file (the module's, a PIN file) in a program started without
    // standard error: its messages would land there.
    if (tv_open_closed_standard_descriptors() < 0) {
        return 0;
    }
    return tv::guardCBoundary(0, raiseEngError, [&] {
        if (ENGINE_get_static_state() != fns->static_state) {
            CRYPTO_set_mem_functions(fns->mem_fns.malloc_fn, fns->mem_fns.realloc_fn,
                                     fns->mem_fns.free_fn);
            OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        }
        if (id != nullptr && !idMatches(id)) {
            TVENG_ERR(wrong_engine_id);
            return 0;
        }
        return engine_create(e, true);
    });
}

}  // extern "C"
