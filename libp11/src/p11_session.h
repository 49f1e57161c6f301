// The PKCS#11 session shared by the token access library and the GOST engine: reference counted,
// with a lock that serialises multi-call token operations; and the key reference that ties a
// token key's object handle to it.
#pragma once

#include <openssl/crypto.h>

#include "tv_pkcs11_vendor.h"

struct p11_session {
    int refcount;
    CRYPTO_RWLOCK* lock;
    CK_FUNCTION_LIST* functionList;
    TV_FUNCTION_LIST_EXTENDED* extendedList;
    CK_SESSION_HANDLE session;
};

struct p11_key_ref {
    p11_session* session;  // holds one reference
    CK_OBJECT_HANDLE object;
    unsigned int reserved;
};

// A new session object with one reference, or NULL.
p11_session* p11_session_new(CK_FUNCTION_LIST* functionList,
                             TV_FUNCTION_LIST_EXTENDED* extendedList, CK_SESSION_HANDLE session);
// Drops one reference (NULL is fine); the last one destroys the object. Returns 1.
int p11_session_free(p11_session* session);
// 1 when a reference was added and the count is now above 1, else 0.
int p11_session_up_ref(p11_session* session);
int p11_session_lock(p11_session* session);
int p11_session_unlock(p11_session* session);
