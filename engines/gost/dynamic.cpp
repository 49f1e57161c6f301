// The dynamic-engine entry points of tvgost.so, so the openssl command line can load it.
#include <openssl/crypto.h>
#include <openssl/engine.h>

#include <cstring>

#include "engine.h"
#include "engine_ctl.h"
#include "gost_err.h"
#include "tv/standard_descriptors.h"

extern "C" {

__attribute__((visibility("default"))) int bind_engine(ENGINE* e, const char* id,
                                                       const dynamic_fns* fns) {
    // Before the engine opens any file (a module's) in a program started without standard error:
    // its messages would land there.
    if (tv_open_closed_standard_descriptors() < 0) {
        return 0;
    }
    if (ENGINE_get_static_state() != fns->static_state) {
        CRYPTO_set_mem_functions(fns->mem_fns.malloc_fn, fns->mem_fns.realloc_fn,
                                 fns->mem_fns.free_fn);
    }
    // Loaded by file path ("openssl engine /path/tvgost.so"), OpenSSL passes the path as the id.
    if (id != nullptr && std::strchr(id, '/') != nullptr) {
        id = nullptr;
    }
    return bind_tvgost(e, id) ? 1 : 0;
}

__attribute__((visibility("default"))) unsigned long v_check(unsigned long version) {
    // OpenSSL refuses a second load of this file in one process before it calls bind_engine (the
    // loaded copy's entry point is taken), naming no reason: this is the engine's only say.
    if (gost_engine_bound() != nullptr) {
        GOSTerr(0, GOST_R_ENGINE_ALREADY_LOADED);
    }
    return version >= 0x30000UL ? 0x30000UL : 0UL;
}

}  // extern "C"
