#include "module.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <pthread.h>

#include "fault_injection.h"
#include "file_util.h"
#include "gost_math.h"
#include "object_rules.h"
#include "warning.h"

namespace softtoken {

namespace {

Module* g_module = nullptr;
// The modules that forked children left aside, the latest first (never freed).
Module* g_leftAside = nullptr;

// Made when the library is loaded, before any call can arrive from another thread. glibc forgets
// the fork handlers when the library is unloaded.
__attribute__((constructor)) void createModule() {
    Module::instance();
    pthread_atfork(&Module::beforeFork, &Module::afterForkInParent, &Module::afterForkInChild);
}

// A process may finalise the module from its own exit handlers (OpenSSL destroys engines at
// exit), after this library's static objects are gone: the object stays while it is
// initialised. Unloaded uninitialised (dlclose after C_Finalize), it is freed, so nothing is left
// behind in memory no one can reach any more.
__attribute__((destructor)) void releaseModule() {
    Module::releaseAtUnload();
}

}  // namespace

Module& Module::instance() {
    if (g_module == nullptr) {
        g_module = new Module();
    }
    return *g_module;
}

void Module::releaseAtUnload() {
    if (g_module == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(g_module->m_mutex);
        if (g_module->m_initialized) {
            return;
        }
    }
    delete g_module;
    g_module = nullptr;
}

void Module::beforeFork() {
    if (g_module != nullptr) {
        g_module->m_mutex.lock();
    }
}

void Module::afterForkInParent() {
    if (g_module != nullptr) {
        g_module->m_mutex.unlock();
    }
}

void Module::afterForkInChild() {
    Module* parents = g_module;
    if (parents == nullptr) {
        return;
    }
    // The child's only thread is the one that forked, and no other was inside the module: the
    // parent's objects are whole and can go. Its lock is held by the parent's thread (unlocking it
    // from the child fails), and its wait condition may count the parent's waiters: both stay.
    parents->m_sessions.clear();
    parents->m_slots.reset();
    parents->m_events.clear();
    parents->m_initialized = false;
    parents->m_leftBefore = g_leftAside;
    g_leftAside = parents;
    g_module = new Module();
}

CK_RV Module::injectedFault(const char* function) {
    return faults().next(function);
}

CK_RV Module::initialize(const CK_C_INITIALIZE_ARGS* args) {
    return guardCkCall([&]() -> CK_RV {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_initialized) {
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        if (args != nullptr) {
            if (args->pReserved != nullptr) {
                return CKR_ARGUMENTS_BAD;
            }
            const bool someCallbacks = args->CreateMutex != nullptr ||
                                       args->DestroyMutex != nullptr ||
                                       args->LockMutex != nullptr || args->UnlockMutex != nullptr;
            const bool allCallbacks = args->CreateMutex != nullptr &&
                                      args->DestroyMutex != nullptr && args->LockMutex != nullptr &&
                                      args->UnlockMutex != nullptr;
            if (someCallbacks && !allCallbacks) {
                return CKR_ARGUMENTS_BAD;
            }
            // Only the system's own locking is offered.
            if (allCallbacks && (args->flags & CKF_OS_LOCKING_OK) == 0) {
                return CKR_CANT_LOCK;
            }
        }
        faults().load(std::getenv("TV_SOFTTOKEN_FAULTS"));
        const CK_RV injected = faults().next("C_Initialize");
        if (injected != CKR_OK) {
            return injected;
        }
        gost::initLibrary();
        std::string root;
        try {
            root = tokenRoot();
        } catch (const std::runtime_error& e) {
            warn(e.what());  // the caller sees only the code
            return CKR_GENERAL_ERROR;
        }
        m_slots = std::make_unique<SlotStore>(root);
        m_slots->rescan();  // tokens present at start are no events
        m_login.fill(kNobody);
        m_events.clear();
        m_initialized = true;
        ++m_generation;
        return CKR_OK;
    });
}

CK_RV Module::finalize() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    m_sessions.clear();
    m_slots.reset();
    m_events.clear();
    m_initialized = false;
    ++m_generation;
    m_slotEvent.notify_all();
    return CKR_OK;
}

void Module::refreshSlots() {
    const std::vector<CK_SLOT_ID> changed = m_slots->rescan();
    for (const CK_SLOT_ID slot : changed) {
        dropSessions(slot);
        if (std::find(m_events.begin(), m_events.end(), slot) == m_events.end()) {
            m_events.push_back(slot);
        }
    }
    if (!changed.empty()) {
        m_slotEvent.notify_all();
    }
}

CK_RV Module::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot) {
    return guardCkCall([&]() -> CK_RV {
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        if (!m_initialized) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        const CK_RV injected = injectedFault("C_WaitForSlotEvent");
        if (injected != CKR_OK) {
            return injected;
        }
        if (slot == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const unsigned long generation = m_generation;
        for (;;) {
            refreshSlots();
            if (!m_events.empty()) {
                *slot = m_events.front();
                m_events.pop_front();
                return CKR_OK;
            }
            if ((flags & CKF_DONT_BLOCK) != 0) {
                return CKR_NO_EVENT;
            }
            // Token folders change outside this process, so the wait polls them.
            m_slotEvent.wait_for(lock, std::chrono::milliseconds(200));
            if (!m_initialized || m_generation != generation) {
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
        }
    });
}

Token& Module::tokenIn(CK_SLOT_ID slot) {
    require(slot < kSlotCount, CKR_SLOT_ID_INVALID);
    refreshSlots();
    Token* t = m_slots->token(slot);
    require(t != nullptr, CKR_TOKEN_NOT_PRESENT);
    return *t;
}

Session& Module::session(CK_SESSION_HANDLE handle) {
    refreshSlots();
    const auto it = m_sessions.find(handle);
    require(it != m_sessions.end(), CKR_SESSION_HANDLE_INVALID);
    return *it->second;
}

Token& Module::tokenOf(const Session& s) {
    Token* t = m_slots->token(s.slot());
    require(t != nullptr, CKR_DEVICE_REMOVED);
    return *t;
}

CK_SESSION_HANDLE Module::openSession(CK_SLOT_ID slot, CK_FLAGS flags) {
    tokenIn(slot);
    require((flags & CKF_SERIAL_SESSION) != 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if ((flags & CKF_RW_SESSION) == 0) {
        require(m_login[slot] != CKU_SO, CKR_SESSION_READ_WRITE_SO_EXISTS);
    }
    const CK_SESSION_HANDLE h = m_nextSession++;
    m_sessions[h] = std::make_unique<Session>(h, slot, flags);
    return h;
}

void Module::closeSession(CK_SESSION_HANDLE handle) {
    const auto it = m_sessions.find(handle);
    require(it != m_sessions.end(), CKR_SESSION_HANDLE_INVALID);
    const CK_SLOT_ID slot = it->second->slot();
    if (Token* t = m_slots->token(slot)) {
        t->objects().removeSessionObjects(handle);
    }
    m_sessions.erase(it);
    if (sessionCount(slot, false) == 0) {
        endLogin(slot);  // the last session ends the login
    }
}

void Module::endLogin(CK_SLOT_ID slot) {
    m_login[slot] = kNobody;
    // The keys close: no operation started with one goes on, and the private session objects go,
    // as PKCS#11 has it.
    for (const auto& kv : m_sessions) {
        if (kv.second->slot() == slot) {
            kv.second->endOperations();
        }
    }
    if (Token* t = m_slots->token(slot)) {
        t->objects().removePrivateSessionObjects();
        t->logout();
    }
}

void Module::closeAllSessions(CK_SLOT_ID slot) {
    dropSessions(slot);
    if (Token* t = m_slots->token(slot)) {
        t->objects().removeAllSessionObjects();
    }
}

void Module::dropSessions(CK_SLOT_ID slot) {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        it = it->second->slot() == slot ? m_sessions.erase(it) : std::next(it);
    }
    endLogin(slot);
}

size_t Module::sessionCount(CK_SLOT_ID slot, bool readWriteOnly) const {
    size_t n = 0;
    for (const auto& kv : m_sessions) {
        if (kv.second->slot() == slot && (!readWriteOnly || kv.second->readWrite())) {
            ++n;
        }
    }
    return n;
}

bool Module::hasReadOnlySession(CK_SLOT_ID slot) const {
    return sessionCount(slot, false) != sessionCount(slot, true);
}

CK_STATE Module::sessionState(const Session& s) const {
    const CK_USER_TYPE user = m_login[s.slot()];
    if (user == CKU_SO) {
        return CKS_RW_SO_FUNCTIONS;
    }
    if (user == CKU_USER) {
        return s.readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    }
    return s.readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

bool Module::canSee(const Session& s, const Attributes& attrs, CK_SESSION_HANDLE owner) const {
    if (owner != 0 && m_sessions.count(owner) == 0) {
        return false;
    }
    return !object_rules::isPrivateObject(attrs) || m_login[s.slot()] == CKU_USER;
}

const Attributes& Module::visibleObject(const Session& s, CK_OBJECT_HANDLE handle, CK_RV missing) {
    Token& t = tokenOf(s);
    // Only this handle's entry is brought up to date (a key another process deleted is gone):
    // a whole refresh here could free objects that the caller still holds from an earlier lookup.
    t.objects().reload(handle);
    const Attributes* attrs = t.objects().find(handle);
    require(attrs != nullptr && canSee(s, *attrs, t.objects().owner(handle)), missing);
    return *attrs;
}

const Attributes& Module::openObject(const Session& s, CK_OBJECT_HANDLE handle, CK_RV missing) {
    const Attributes& attrs = visibleObject(s, handle, missing);
    require(!tokenOf(s).objects().isClosed(handle), CKR_USER_NOT_LOGGED_IN);
    // A key that an earlier version stored with such a policy (re-authentication for each use)
    // would be used without it.
    require(object_rules::keepsItsPolicies(attrs), CKR_KEY_FUNCTION_NOT_PERMITTED);
    return attrs;
}

bool Module::isClosed(const Session& s, CK_OBJECT_HANDLE handle) {
    return tokenOf(s).objects().isClosed(handle);
}

void Module::checkCanWrite(const Session& s, const Attributes& attrs) const {
    if (object_rules::isTokenObject(attrs)) {
        require(s.readWrite(), CKR_SESSION_READ_ONLY);
    }
    if (object_rules::isPrivateObject(attrs)) {
        require(m_login[s.slot()] == CKU_USER, CKR_USER_NOT_LOGGED_IN);
    }
}

void Module::checkCanMake(const Session& s, const Attributes& attrs) const {
    checkCanWrite(s, attrs);
    // Only the SO may make an object that applications trust.
    require(!attrs.getBool(CKA_TRUSTED, false) || m_login[s.slot()] == CKU_SO,
            CKR_ATTRIBUTE_READ_ONLY);
}

CK_OBJECT_HANDLE Module::storeObject(const Session& s, Attributes attrs) {
    checkCanMake(s, attrs);
    try {
        return tokenOf(s).objects().add(std::move(attrs), s.handle());
    } catch (const std::exception& e) {
        throw CkError(storageFailureRv(e));
    }
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Module::storePair(const Session& s, Attributes first,
                                                                Attributes second) {
    checkCanMake(s, first);
    checkCanMake(s, second);
    try {
        return tokenOf(s).objects().addPair(std::move(first), std::move(second), s.handle());
    } catch (const std::exception& e) {
        throw CkError(storageFailureRv(e));
    }
}

}  // namespace softtoken
