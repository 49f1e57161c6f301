// Module: loading, initialisation, the slot map and slot events.
#include "pkcs11/module.h"

#include <dlfcn.h>

#include <algorithm>

#include "host-exception.h"
#include "pkcs11/exceptions.h"
#include "pkcs11/module-path.h"
#include "scope-guard.h"
#include "tv/pkcs11_answers.h"
#include "tv/pkcs11_function_list.h"

namespace tavinel {
namespace pkcs11 {
namespace {

void* loadLibrary(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        throw RuntimeException(__FILE__, __LINE__, tv::p11::notLoaded(path, dlerror()));
    }
    return library;
}

// The one check of the list where it enters the host: what the wrapper calls, and what tvengine
// calls on the host's sessions (the token keys sign there). `file` empty: found from the list.
CK_FUNCTION_LIST* checkedList(CK_FUNCTION_LIST* list, const std::string& file) {
    const std::string fault =
        tv::p11::functionListFault(list, {tv::p11::hostEntries(), tv::p11::engineSessionEntries()},
                                   file.empty() ? nullptr : file.c_str());
    if (!fault.empty()) {
        throw RuntimeException(__FILE__, __LINE__, fault);
    }
    return list;
}

CK_FUNCTION_LIST* fetchFunctionList(void* library, const std::string& path) {
    auto* getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        throw RuntimeException(__FILE__, __LINE__, tv::p11::noGetter(path, "C_GetFunctionList"));
    }
    CK_FUNCTION_LIST* list = nullptr;
    checkReturnValue(getFunctionList(&list));
    return checkedList(list, path);
}

}  // namespace

Module::Module() : Module(modulePath()) {}

// When construction fails after the load the library stays loaded: the module may have started
// threads of its own that must not lose their code.
Module::Module(const std::string& libraryPath)
    : m_library(loadLibrary(libraryPath)), m_functions(fetchFunctionList(m_library, libraryPath)) {
    start();
}

Module::Module(CK_FUNCTION_LIST* functions) : m_functions(checkedList(functions, std::string())) {
    start();
}

void Module::start() {
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    m_functions.initialize(&args);
    m_initialized = true;

    BasicScopeGuard<StderrScopeReporter> failureGuard([this] {
        m_initialized = false;
        m_functions.finalize(nullptr);
    });
    readSlotsWithToken();
    failureGuard.dismiss();
}

void Module::readSlotsWithToken() {
    using tv::p11::Kind;
    const CK_FUNCTION_LIST* list = m_functions.get();
    std::vector<CK_SLOT_ID> ids;
    // A token that arrives between the two calls makes the list grow: it is asked for again, a
    // few times only, so that a module that always says so cannot keep the host.
    for (int attempt = 0;; ++attempt) {
        if (attempt == tv::p11::kListAttempts) {
            throwModuleAnswer(tv::p11::moduleFile(list), tv::p11::listKeptGrowing("C_GetSlotList"));
        }
        CK_ULONG count = 0;
        m_functions.getSlotList(CK_TRUE, nullptr, &count);
        if (count == 0) {
            ids.clear();
            break;
        }
        checkAnswer(tv::p11::checkAnnounced(Kind::Slots, count), list,
                    [&] { return tv::p11::pastMost("C_GetSlotList", Kind::Slots, count); });
        ids.resize(count);
        try {
            m_functions.getSlotList(CK_TRUE, ids.data(), &count);
        } catch (const BufferTooSmallException&) {
            continue;
        }
        // Answered CKR_OK: a longer list was written only as far as it fit.
        checkAnswer(tv::p11::checkAnswered(count, ids.size()), list,
                    [&] { return tv::p11::pastRoom("C_GetSlotList", count, ids.size()); });
        ids.resize(count);
        break;
    }
    for (const CK_SLOT_ID id : ids) {
        if (m_slots.count(id) != 0) {
            continue;
        }
        try {
            m_slots.emplace(id, std::make_shared<Slot>(&m_functions, id));
        } catch (const Pkcs11Exception& e) {
            // A reader pulled since the list was read: that slot is left out.
            if (!saysSlotGone(e)) {
                throw;
            }
        }
    }
}

Module::~Module() {
    if (m_initialized) {
        try {
            m_functions.finalize(nullptr);
        } catch (const std::exception&) {
        }
    }
    if (m_library != nullptr) {
        dlclose(m_library);
    }
}

void Module::finalize() {
    m_functions.finalize(nullptr);
    m_initialized = false;
}

std::vector<std::shared_ptr<Slot>> Module::slots(bool tokenPresent) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Slot>> result;
    result.reserve(m_slots.size());
    for (const auto& entry : m_slots) {
        if (tokenPresent && !entry.second->token()) {
            continue;
        }
        result.push_back(entry.second);
    }
    return result;
}

std::shared_ptr<Slot> Module::waitForSlotEvent() {
    if (m_pendingEvents.empty()) {
        CK_SLOT_ID id = 0;
        m_functions.waitForSlotEvent(0, &id, nullptr);
        m_pendingEvents = drainSlotEvents(id);
    }
    const CK_SLOT_ID id = m_pendingEvents.front();
    m_pendingEvents.pop_front();
    CK_SLOT_INFO info{};
    m_functions.getSlotInfo(id, &info);

    const std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_slots.find(id);
    if (it == m_slots.end()) {
        it = m_slots.emplace(id, std::make_shared<Slot>(&m_functions, id)).first;
    }
    it->second->update(info);
    return it->second;
}

// A module answers CKR_NO_EVENT once its events are drained; one that goes on past an event for
// each of the most slots it may have is refused, so that it cannot keep the caller busy.
std::deque<CK_SLOT_ID> Module::drainSlotEvents(CK_SLOT_ID first) const {
    using tv::p11::Kind;
    const CK_FUNCTION_LIST* list = m_functions.get();
    std::deque<CK_SLOT_ID> ids{first};
    for (CK_ULONG events = 1;; ++events) {
        CK_SLOT_ID id = 0;
        // Any answer but an event ends the drain: a failing module fails the next blocking wait.
        if (list->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr) != CKR_OK) {
            return ids;
        }
        checkAnswer(tv::p11::checkAnnounced(Kind::Slots, events + 1), list,
                    [] { return tv::p11::eventsWithoutEnd("C_WaitForSlotEvent"); });
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
}

}  // namespace pkcs11
}  // namespace tavinel
