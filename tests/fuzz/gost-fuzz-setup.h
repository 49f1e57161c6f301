// Loads the tvgost engine once per fuzz process as OpenSSL's default for every method, as the
// plug-ins do. Used by the engine's and the core's fuzz targets.
#pragma once

#include <openssl/crypto.h>
#include <openssl/engine.h>

#include <cstdlib>

#include "engine.h"

inline void startTvgost() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (ENGINE_load_tvgost() != 1) {
        std::abort();
    }
    ENGINE* engine = ENGINE_by_id(kGostEngineId);
    if (engine == nullptr || ENGINE_init(engine) != 1 ||
        ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) {
        std::abort();
    }
    ENGINE_free(engine);
    // The functional reference goes back at exit, or the leak check at the end of a run sees the
    // engine.
    std::atexit([] {
        ENGINE* e = ENGINE_by_id(kGostEngineId);
        ENGINE_finish(e);
        ENGINE_free(e);
    });
}
