// Engine session objects: (operations table, instance) over one PKCS#11 session, with a
// reference count, a lock for multi-step sequences and one checked wrapper per session function.
// Used by keys, dealers, digesters and random; the exports in tv_engine.h sit on top.
#pragma once

#include <string>

#include "p11/session_functions.h"
#include "tv_engine.h"
#include "util/mutex.h"

namespace tveng {

struct SessObj;

#define TVENG_S tveng::SessObj* s
#define TVENG_P11_DECLARE_SLOT(cname, snake, params, args) int(*snake) params;
// Slot order: free, up_ref, lock, unlock, then the session functions in function-list order.
struct SessOps {
    void (*free)(SessObj*);
    int (*up_ref)(SessObj*);
    int (*lock)(SessObj*);
    int (*unlock)(SessObj*);
    TVENG_P11_SESSION_FUNCTIONS(TVENG_P11_DECLARE_SLOT)
};
#undef TVENG_P11_DECLARE_SLOT

}  // namespace tveng

struct tv_eng_p11_session {
    int32_t refcount;
    CK_FUNCTION_LIST_PTR functions;
    CK_SESSION_HANDLE session;
    union {
        tveng::MtxObj own;
        tv_eng_p11_lock caller;
    } lock;
    uint8_t close_on_free;
    uint8_t own_lock;
};

namespace tveng {

struct SessObj {
    const SessOps* ops;
    tv_eng_p11_session* inst;
};

// 1 when a length or count the module answered passed its check (tv/pkcs11_answers.h), else 0
// with wrong_data_from_token raised: the engine's refusal of every such answer.
int acceptedAnswer(CK_RV check);
// Raises wrong_data_from_token with the words of what the module of `functions` answered.
void refuseAnswer(const CK_FUNCTION_LIST* functions, const std::string& what);
// The same as acceptedAnswer, the refusal in the words every program gives (`what()`, made only
// then).
template <typename What>
int acceptedAnswer(CK_RV check, const CK_FUNCTION_LIST* functions, What what) {
    if (check != CKR_OK) {
        refuseAnswer(functions, what());
        return 0;
    }
    return 1;
}

SessObj sessionNull();
SessObj sessionNew(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, int closeOnFree,
                   const tv_eng_p11_lock* lock);
// Rebuilds the object from an exported handle.
SessObj sessionFromHandle(tv_eng_p11_session* handle);

}  // namespace tveng

void tv_eng_p11_sess_free(tveng::SessObj* s);
int tv_eng_p11_sess_up_ref(tveng::SessObj* s);
int tv_eng_p11_sess_lock(tveng::SessObj* s);
int tv_eng_p11_sess_unlock(tveng::SessObj* s);

#define TVENG_P11_DECLARE_WRAPPER(cname, snake, params, args) int tv_eng_p11_sess_##snake params;
TVENG_P11_SESSION_FUNCTIONS(TVENG_P11_DECLARE_WRAPPER)
#undef TVENG_P11_DECLARE_WRAPPER
