// Runs a multi-call token sequence under a session object's lock, releasing it on every path.
// Used by the token objects, the dealers and the token digester.
#pragma once

#include "p11/session.h"
#include "util/errors.h"

namespace tveng {

// 1 only when the lock, the sequence (returning 1 or 0) and the unlock all succeed; nothing runs
// when the lock cannot be had.
template <class Sequence>
int underSessionLock(SessObj session, Sequence&& sequence) {
    if (session.inst == nullptr) {
        TVENG_ERR(session_not_set);
        return 0;
    }
    if (session.ops->lock(&session) != 1) {
        return 0;
    }
    int result = 0;
    try {
        result = sequence();
    } catch (...) {
        session.ops->unlock(&session);
        throw;
    }
    const int unlocked = session.ops->unlock(&session);
    return result == 1 && unlocked == 1 ? 1 : 0;
}

}  // namespace tveng
