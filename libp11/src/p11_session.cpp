// Reference counting and locking of the shared PKCS#11 session object.
#include "p11_session.h"

// Starts with one reference owned by the caller, and with its own lock used both for the count and
// by p11_session_lock.
p11_session* p11_session_new(CK_FUNCTION_LIST* functionList,
                             TV_FUNCTION_LIST_EXTENDED* extendedList, CK_SESSION_HANDLE session) {
    auto* object = static_cast<p11_session*>(OPENSSL_zalloc(sizeof(p11_session)));
    if (object == nullptr) {
        return nullptr;
    }
    object->lock = CRYPTO_THREAD_lock_new();
    if (object->lock == nullptr) {
        OPENSSL_free(object);
        return nullptr;
    }
    object->refcount = 1;
    object->functionList = functionList;
    object->extendedList = extendedList;
    object->session = session;
    return object;
}

// Drops one reference and frees the lock and object when the count reaches zero. A null session
// counts as success; 0 is returned only if the atomic decrement fails.
int p11_session_free(p11_session* session) {
    if (session == nullptr) {
        return 1;
    }
    int count = 0;
    if (!CRYPTO_atomic_add(&session->refcount, -1, &count, session->lock)) {
        return 0;
    }
    if (count > 0) {
        return 1;
    }
    CRYPTO_THREAD_lock_free(session->lock);
    OPENSSL_free(session);
    return 1;
}

int p11_session_up_ref(p11_session* session) {
    if (session == nullptr) {
        return 0;
    }
    int count = 0;
    if (!CRYPTO_atomic_add(&session->refcount, 1, &count, session->lock)) {
        return 0;
    }
    // Returns 1 only when the count after the increment exceeds 1, so an object whose count was
    // already zero gives 0.
    return count > 1 ? 1 : 0;
}

// Both functions return 0 for a null session, and otherwise the OpenSSL lock call's result.
// P11SessionLock counts only 1 as locked.
int p11_session_lock(p11_session* session) {
    return session != nullptr ? CRYPTO_THREAD_write_lock(session->lock) : 0;
}

int p11_session_unlock(p11_session* session) {
    return session != nullptr ? CRYPTO_THREAD_unlock(session->lock) : 0;
}
