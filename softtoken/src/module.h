// The module's process-wide state behind the C_* entry points: initialisation, the slot store,
// open sessions, the login state of each slot and pending slot events. One lock serialises every
// call; C_WaitForSlotEvent waits on a condition that C_Finalize releases.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <p11-kit/pkcs11.h>

#include "ck_error.h"
#include "session.h"
#include "slot_store.h"

namespace softtoken {

constexpr CK_USER_TYPE kNobody = ~static_cast<CK_USER_TYPE>(0);

class Module final {
public:
    static Module& instance();
    // Frees the module object when the library is unloaded uninitialised (see module.cpp).
    static void releaseAtUnload();
    // Around fork (pthread_atfork): the fork waits until no other thread is inside the module,
    // and the child starts with a module of its own, uninitialised, as PKCS#11 has it: it calls
    // C_Initialize and logs in itself. The parent's module, whose lock the child cannot take back,
    // is left aside after its sessions, tokens and keys are gone.
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    // Runs body under the lock after the checks every call shares (initialised, injected faults);
    // exceptions become return values.
    template <class Body>
    CK_RV call(const char* function, Body&& body) {
        return guardCkCall([&]() -> CK_RV {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (!m_initialized) {
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
            const CK_RV injected = injectedFault(function);
            if (injected != CKR_OK) {
                return injected;
            }
            return body();
        });
    }

    CK_RV initialize(const CK_C_INITIALIZE_ARGS* args);
    CK_RV finalize();
    CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);

    // Re-reads the slots; drops sessions and login of slots whose token changed.
    void refreshSlots();
    // The token of a slot; CKR_SLOT_ID_INVALID or CKR_TOKEN_NOT_PRESENT otherwise.
    Token& tokenIn(CK_SLOT_ID slot);
    Session& session(CK_SESSION_HANDLE handle);
    // The session's token; CKR_DEVICE_REMOVED when it went away.
    Token& tokenOf(const Session& s);
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot, CK_FLAGS flags);
    void closeSession(CK_SESSION_HANDLE handle);
    void closeAllSessions(CK_SLOT_ID slot);
    size_t sessionCount(CK_SLOT_ID slot, bool readWriteOnly) const;
    bool hasReadOnlySession(CK_SLOT_ID slot) const;

    CK_USER_TYPE loggedIn(CK_SLOT_ID slot) const { return m_login[slot]; }
    void setLoggedIn(CK_SLOT_ID slot, CK_USER_TYPE user) { m_login[slot] = user; }
    // Ends the login of a slot: the token forgets its token key, the slot's sessions end their
    // operations and searches, and its private session objects go.
    void endLogin(CK_SLOT_ID slot);
    CK_STATE sessionState(const Session& s) const;

    // An object the session may see, re-read first when another process changed or removed its
    // file; CKR_OBJECT_HANDLE_INVALID (or keyError for key uses) else. The reference stays valid
    // across lookups of other handles; a search (refresh) may end it.
    const Attributes& visibleObject(const Session& s, CK_OBJECT_HANDLE handle,
                                    CK_RV missing = CKR_OBJECT_HANDLE_INVALID);
    // A visible object whose secret parts are open: CKR_USER_NOT_LOGGED_IN for a key whose
    // sealed values need the user's login.
    const Attributes& openObject(const Session& s, CK_OBJECT_HANDLE handle,
                                 CK_RV missing = CKR_OBJECT_HANDLE_INVALID);
    bool isClosed(const Session& s, CK_OBJECT_HANDLE handle);
    bool canSee(const Session& s, const Attributes& attrs, CK_SESSION_HANDLE owner) const;
    // Checks a change of an object by the session: write access and login as its attributes need.
    void checkCanWrite(const Session& s, const Attributes& attrs) const;
    // Checks a new object of the session: as a change, and CKA_TRUSTED true only by the SO.
    void checkCanMake(const Session& s, const Attributes& attrs) const;
    // Stores a completed object for the session and returns its handle.
    CK_OBJECT_HANDLE storeObject(const Session& s, Attributes attrs);
    // Stores two completed objects (a key pair) as one step.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> storePair(const Session& s, Attributes first,
                                                            Attributes second);

private:
    Module() = default;
    CK_RV injectedFault(const char* function);
    // Forgets the sessions of a slot and its login.
    void dropSessions(CK_SLOT_ID slot);

    std::recursive_mutex m_mutex;
    std::condition_variable_any m_slotEvent;
    bool m_initialized = false;
    unsigned long m_generation = 0;
    std::unique_ptr<SlotStore> m_slots;
    std::map<CK_SESSION_HANDLE, std::unique_ptr<Session>> m_sessions;
    CK_SESSION_HANDLE m_nextSession = 1;
    std::array<CK_USER_TYPE, kSlotCount> m_login{};
    std::deque<CK_SLOT_ID> m_events;
    // Of a module left aside in a forked child: the one left aside before it (by an earlier fork).
    Module* m_leftBefore = nullptr;
};

}  // namespace softtoken
