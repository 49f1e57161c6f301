// Session objects and their exports.
#include "p11/session.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <string>

#include "tv/c_boundary_guard.h"
#include "tv/pkcs11_function_list.h"
#include "util/errors.h"
#include "util/lock.h"

using namespace tveng;

namespace {

// The session table is shared by every session object.
LazyTable<SessOps> g_table;

#define SH s->inst->session
// Expanded once per session function, this points each slot at its generated tv_eng_p11_sess_
// wrapper.
#define TVENG_P11_FILL_SLOT(cname, snake, params, args) ops.snake = tv_eng_p11_sess_##snake;

const SessOps* sessionTable() {
    return lazyTable(g_table, [](SessOps& ops) {
        ops.free = tv_eng_p11_sess_free;
        ops.up_ref = tv_eng_p11_sess_up_ref;
        ops.lock = tv_eng_p11_sess_lock;
        ops.unlock = tv_eng_p11_sess_unlock;
        TVENG_P11_SESSION_FUNCTIONS(TVENG_P11_FILL_SLOT)
    });
}

// The error names the PKCS#11 function that failed.
int checked(CK_RV rv, const char* file, int line, const char* function) {
    if (rv == CKR_OK) {
        return 1;
    }
    raiseEngine(reasonOfCkRv(rv), file, line, function);
    return 0;
}

}  // namespace

namespace tveng {

int acceptedAnswer(CK_RV check) {
    if (check != CKR_OK) {
        TVENG_ERR(wrong_data_from_token);
        return 0;
    }
    return 1;
}

// The message names the module file that `functions` came from, together with what it answered.
void refuseAnswer(const CK_FUNCTION_LIST* functions, const std::string& what) {
    TVENG_ERR_DATA(wrong_data_from_token,
                   tv::p11::moduleFault(tv::p11::moduleFile(functions), what).c_str());
}

SessObj sessionNull() {
    return SessObj{sessionTable(), nullptr};
}

SessObj sessionNew(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, int closeOnFree,
                   const tv_eng_p11_lock* lock) {
    const SessOps* ops = sessionTable();
    if (ops == nullptr) {
        return SessObj{nullptr, nullptr};
    }
    // The list a host hands over enters the engine here: what the engine calls on a session must
    // all be there.
    const std::string fault =
        tv::p11::functionListFault(functions, {tv::p11::engineSessionEntries()});
    if (!fault.empty()) {
        TVENG_ERR_DATA(
            functions == nullptr ? could_not_load_library : could_not_find_symbol_in_library,
            fault.c_str());
        return SessObj{ops, nullptr};
    }
    // Zeroed memory starts own_lock and close_on_free at 0 before they are set below.
    auto* inst = static_cast<tv_eng_p11_session*>(OPENSSL_zalloc(sizeof(tv_eng_p11_session)));
    if (inst == nullptr) {
        return SessObj{nullptr, nullptr};
    }
    // The first reference belongs to the caller of sessionNew.
    inst->refcount = 1;
    inst->functions = functions;
    inst->session = session;
    inst->close_on_free = closeOnFree != 0 ? 1 : 0;
    // Only one member of the lock union is live, and own_lock selects it: 1 means an engine-owned
    // mutex, 0 means the caller's lock and unlock callbacks.
    if (lock == nullptr) {
        inst->lock.own = tv_eng_mtx_init();
        if (inst->lock.own.inst == nullptr) {
            OPENSSL_free(inst);
            return SessObj{nullptr, nullptr};
        }
        inst->own_lock = 1;
    } else {
        inst->lock.caller = *lock;
    }
    return SessObj{ops, inst};
}

// No reference is taken; the rebuilt object borrows the handle.
SessObj sessionFromHandle(tv_eng_p11_session* handle) {
    return SessObj{sessionTable(), handle};
}

}  // namespace tveng

void tv_eng_p11_sess_free(SessObj* s) {
    if (s == nullptr || s->inst == nullptr) {
        return;
    }
    // The caller's pointer is cleared before the count drops, so that object cannot reach the
    // session again. Only the last reference closes, frees and releases; for example, a count of 2
    // drops to 1 and the function returns.
    tv_eng_p11_session* inst = s->inst;
    s->inst = nullptr;
    if (__atomic_sub_fetch(&inst->refcount, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    if (inst->close_on_free != 0 && inst->functions != nullptr) {
        inst->functions->C_CloseSession(inst->session);  // result ignored: the object goes anyway
    }
    if (inst->own_lock != 0) {
        tv_eng_mtx_free(&inst->lock.own);
    }
    OPENSSL_free(inst);
}

// There is no null check here, so callers must pass a live instance; the exported wrapper checks
// for null.
int tv_eng_p11_sess_up_ref(SessObj* s) {
    __atomic_add_fetch(&s->inst->refcount, 1, __ATOMIC_ACQ_REL);
    return 1;
}

int tv_eng_p11_sess_lock(SessObj* s) {
    tv_eng_p11_session* inst = s->inst;
    // The engine's own mutex succeeds on 1, while the caller's callback succeeds on any nonzero
    // value; both are normalised to 1 before the check.
    const int ok = inst->own_lock != 0
                       ? tv_eng_mtx_lock(&inst->lock.own)
                       : (inst->lock.caller.lock(inst->lock.caller.arg) != 0 ? 1 : 0);
    if (ok != 1) {
        TVENG_ERR(mutex_lock_failed);
        return 0;
    }
    return 1;
}

int tv_eng_p11_sess_unlock(SessObj* s) {
    tv_eng_p11_session* inst = s->inst;
    const int ok = inst->own_lock != 0
                       ? tv_eng_mtx_unlock(&inst->lock.own)
                       : (inst->lock.caller.unlock(inst->lock.caller.arg) != 0 ? 1 : 0);
    if (ok != 1) {
        TVENG_ERR(mutex_unlock_failed);
        return 0;
    }
    return 1;
}

// Each wrapper calls the function-list entry on `args` and passes its result through `checked`, so
// the raised error names the PKCS#11 function.
#define TVENG_P11_DEFINE_WRAPPER(cname, snake, params, args)                        \
    int tv_eng_p11_sess_##snake params {                                            \
        return checked(s->inst->functions->cname args, __FILE__, __LINE__, #cname); \
    }
TVENG_P11_SESSION_FUNCTIONS(TVENG_P11_DEFINE_WRAPPER)

extern "C" {

tv_eng_p11_session* tv_eng_p11_session_wrap(CK_FUNCTION_LIST_PTR functions,
                                            CK_SESSION_HANDLE session, int close_on_free,
                                            const tv_eng_p11_lock* lock) {
    // Only the instance crosses the C boundary; the table is rebuilt later by sessionFromHandle.
    // The guard is given nullptr as its fallback and raiseEngError as its reporter, and the caller
    // owns the returned reference.
    return tv::guardCBoundary<tv_eng_p11_session*>(nullptr, tveng::raiseEngError, [&] {
        return sessionNew(functions, session, close_on_free, lock).inst;
    });
}

// A null handle is accepted and does nothing, because tv_eng_p11_sess_free checks for it.
void tv_eng_p11_session_free(tv_eng_p11_session* session) {
    SessObj s = sessionFromHandle(session);
    tv_eng_p11_sess_free(&s);
}

int tv_eng_p11_session_up_ref(tv_eng_p11_session* session) {
    // The exports reject null themselves, because the internal functions read the instance without
    // checking it.
    if (session == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    SessObj s = sessionFromHandle(session);
    return tv_eng_p11_sess_up_ref(&s);
}

int tv_eng_p11_session_lock(tv_eng_p11_session* session) {
    if (session == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    SessObj s = sessionFromHandle(session);
    return tv_eng_p11_sess_lock(&s);
}

int tv_eng_p11_session_unlock(tv_eng_p11_session* session) {
    if (session == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    SessObj s = sessionFromHandle(session);
    return tv_eng_p11_sess_unlock(&s);
}

}  // extern "C"
