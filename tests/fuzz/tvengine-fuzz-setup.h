// Loads tvengine once per fuzz process as OpenSSL's default for every method, as the host does.
// Used by the engine's fuzz targets and the host's certificate store target.
#pragma once

#include <openssl/crypto.h>
#include <openssl/engine.h>

#include <cstdlib>

#include "tv_engine.h"

inline void startTvengine() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (tv_eng_load_engine() != 1) {
        std::abort();
    }
    ENGINE* engine = tv_eng_get0_engine();
    if (ENGINE_init(engine) != 1 || ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) {
        std::abort();
    }
    // The functional reference goes back at exit and the engine is unloaded, or the leak check at
    // the end of a run sees the engine and the records of its names (freed only by its destroy).
    std::atexit([] {
        ENGINE_finish(tv_eng_get0_engine());
        tv_eng_unload_engine();
    });
}
