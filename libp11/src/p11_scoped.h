// Scope holders over a shared PKCS#11 session: its lock, and a session object (a derived or
// unwrapped key) that is destroyed when the scope ends, so every return path unlocks and cleans
// up. Used by the GOST engine's token signing and key agreement.
#pragma once

#include "p11_session.h"

// Holds the session's lock from construction to the end of the scope; locked() says whether
// taking it worked.
class P11SessionLock final {
public:
    explicit P11SessionLock(p11_session* session)
        : m_session(session), m_locked(p11_session_lock(session) == 1) {}
    ~P11SessionLock() {
        if (m_locked) {
            p11_session_unlock(m_session);
        }
    }
    P11SessionLock(const P11SessionLock&) = delete;
    P11SessionLock& operator=(const P11SessionLock&) = delete;

    bool locked() const { return m_locked; }

private:
    p11_session* m_session;
    bool m_locked;
};

// A session object the caller creates through handle(); destroyed on the token at the end of the
// scope (the caller holds the session lock for as long as this lives).
class P11TemporaryObject final {
public:
    explicit P11TemporaryObject(const p11_session* session) : m_session(session) {}
    ~P11TemporaryObject() {
        if (m_handle != CK_INVALID_HANDLE) {
            m_session->functionList->C_DestroyObject(m_session->session, m_handle);
        }
    }
    P11TemporaryObject(const P11TemporaryObject&) = delete;
    P11TemporaryObject& operator=(const P11TemporaryObject&) = delete;

    CK_OBJECT_HANDLE get() const { return m_handle; }
    // Where a C_DeriveKey or C_UnwrapKey call puts the new object's handle.
    CK_OBJECT_HANDLE* handle() { return &m_handle; }

private:
    const p11_session* m_session;
    CK_OBJECT_HANDLE m_handle = CK_INVALID_HANDLE;
};
