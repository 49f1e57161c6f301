// Engine random over a token session.
#include "hard/token_rand.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "p11/gost_dealer.h"
#include "p11/session.h"
#include "tv/c_boundary_guard.h"
#include "tv_engine.h"
#include "util/errors.h"
#include "util/mutex.h"

namespace tveng {
namespace {

// Guarded by the rand mutex; lock order: rand mutex, then the session lock inside the dealer.
MtxObj g_mutex{nullptr, nullptr};
// The dealer that answers random requests; a null inst means no source is set.
GostDealerObj g_source{nullptr, nullptr};
// Called while there is no source; it returns true when it raised its own error, which then stands
// in for session_not_set.
bool (*g_explainMissingSource)() = nullptr;

// Returns 0 when the mutex is missing or cannot be locked. A negative num is refused before the
// cast to size_t. A failed unlock turns a success into 0.
int randBytes(unsigned char* buf, int num) {
    if (g_mutex.inst == nullptr || g_mutex.ops->lock(&g_mutex) != 1) {
        return 0;
    }
    int ok = 0;
    if (g_source.inst == nullptr) {
        if (g_explainMissingSource == nullptr || !g_explainMissingSource()) {
            TVENG_ERR(session_not_set);
        }
    } else if (num < 0) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
    } else {
        // The token call runs under the C boundary guard with 0 as its fallback result.
        ok = tv::guardCBoundary(0, raiseEngError, [&] {
            return g_source.ops->generate_random(&g_source, buf, static_cast<size_t>(num));
        });
    }
    return g_mutex.ops->unlock(&g_mutex) == 1 ? ok : 0;
}

// Only the bytes slot is filled; OpenSSL gets no seed, cleanup, add or status functions from this
// method.
RAND_METHOD g_method = {nullptr, randBytes, nullptr, nullptr, nullptr, nullptr};

// Callers hold the rand mutex, except cleanup, which does not take it.
void freeSource() {
    if (g_source.inst != nullptr) {
        g_source.ops->free(&g_source);
    }
    g_source = gostDealerNull();
}

}  // namespace

int tokenRandInit(ENGINE*) {
    g_mutex = tv_eng_mtx_init();
    if (g_mutex.inst == nullptr) {
        return 0;
    }
    g_source = gostDealerNull();
    return 1;
}

void tokenRandDropSource() {
    if (g_mutex.inst == nullptr || g_mutex.ops->lock(&g_mutex) != 1) {
        return;
    }
    freeSource();
    g_mutex.ops->unlock(&g_mutex);
}

void tokenRandExplainMissingSource(bool (*explain)()) {
    if (g_mutex.inst == nullptr || g_mutex.ops->lock(&g_mutex) != 1) {
        return;
    }
    g_explainMissingSource = explain;
    g_mutex.ops->unlock(&g_mutex);
}

// Runs without the mutex and frees it afterwards. Any later rand call finds a null mutex and
// returns 0.
int tokenRandCleanup(ENGINE*) {
    freeSource();
    g_explainMissingSource = nullptr;
    if (g_mutex.inst != nullptr) {
        g_mutex.ops->free(&g_mutex);
    }
    g_mutex = tv_eng_mtx_null();
    return 1;
}

}  // namespace tveng

extern "C" {

int tv_eng_rand_enable(ENGINE* engine, unsigned char enable) {
    if (engine == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A zero enable passes nullptr, which takes this engine's RAND method off again.
    return ENGINE_set_RAND(engine, enable != 0 ? &tveng::g_method : nullptr);
}

// The new dealer is built before the old source is dropped, so a failure leaves the previous
// source in place. The result is that of the final unlock.
int tv_eng_rand_set0_p11_session(tv_eng_p11_session* session) {
    using namespace tveng;
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        if (session == nullptr) {
            TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
            return 0;
        }
        if (g_mutex.inst == nullptr || g_mutex.ops->lock(&g_mutex) != 1) {
            return 0;
        }
        SessObj given = sessionFromHandle(session);
        GostDealerObj dealer = gostDealerNew(given);
        if (dealer.inst == nullptr) {
            g_mutex.ops->unlock(&g_mutex);
            return 0;
        }
        given.ops->free(&given);  // the dealer holds the source now
        freeSource();
        g_source = dealer;
        return g_mutex.ops->unlock(&g_mutex);
    });
}

}  // extern "C"
