// tvengine: the OpenSSL engine of Tavinel (GOST digests, MACs and keys over tv_crypt, keys on
// PKCS#11 tokens). Exported functions for a host (tvlink) that links the engine library.
#pragma once

#include <openssl/engine.h>
#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

// Engine lifecycle (host contract: load, get0, ENGINE_init, ENGINE_set_default; at exit
// unregister, ENGINE_finish, unload).
int tv_eng_load_engine(void);
ENGINE* tv_eng_get0_engine(void);
int tv_eng_unload_engine(void);
// The engine's OpenSSL error library number (compare with ERR_GET_LIB).
int ERR_TVENG_library_code(void);

// A caller's lock, copied into a session object; arg must outlive the session.
typedef struct tv_eng_p11_lock {
    void* arg;
    int (*lock)(void* arg);    // non-zero: locked
    int (*unlock)(void* arg);  // non-zero: unlocked
} tv_eng_p11_lock;

// Reference-counted PKCS#11 session object (function list, session handle, lock).
typedef struct tv_eng_p11_session tv_eng_p11_session;

// New session object with one reference, or NULL. close_on_free: C_CloseSession at the last free.
// lock NULL: the session gets its own mutex.
tv_eng_p11_session* tv_eng_p11_session_wrap(CK_FUNCTION_LIST_PTR functions,
                                            CK_SESSION_HANDLE session, int close_on_free,
                                            const tv_eng_p11_lock* lock);
void tv_eng_p11_session_free(tv_eng_p11_session* session);
int tv_eng_p11_session_up_ref(tv_eng_p11_session* session);
int tv_eng_p11_session_lock(tv_eng_p11_session* session);
int tv_eng_p11_session_unlock(tv_eng_p11_session* session);

#ifdef __cplusplus
}
#endif
