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

// An OpenSSL key over a token's key pair (RSA, EC, GOST R 34.10-2001/2012): public parts read
// now, private operations run on the token. private_key 0: public only. The key holds its own
// session references, so the caller may free its session object at once; the session must stay
// open (and logged in for private operations) while the key is used. NULL on failure.
EVP_PKEY* tv_eng_p11_key_pair_wrap(tv_eng_p11_session* session, CK_OBJECT_HANDLE private_key,
                                   CK_OBJECT_HANDLE public_key);
// Makes the key forget its private key handle (token gone); 1, or 0 for a key not made above.
int tv_eng_p11_key_pair_invalidate(EVP_PKEY* pkey);

// Switches an initialised digest context of one of the engine's GOST digests to hashing on the
// token of the session (one more session per call; all tokens must agree at final). 1 or 0.
int tv_eng_md_add1_p11_session(EVP_MD_CTX* ctx, tv_eng_p11_session* session);

// Offers (enable non-zero) or withdraws the engine's random method, which answers from a token;
// OpenSSL uses it once the engine is also the default for random. ENGINE_set_RAND's result.
int tv_eng_rand_enable(ENGINE* engine, unsigned char enable);
// Makes the session the random source, taking over the caller's reference on success (the
// caller must not free it then); on failure the caller keeps it. 1 or 0.
int tv_eng_rand_set0_p11_session(tv_eng_p11_session* session);

#ifdef __cplusplus
}
#endif
