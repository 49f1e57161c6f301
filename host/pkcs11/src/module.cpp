// Module: loading, initialisation, the slot map and slot events.
#include "pkcs11/module.h"

#include <dlfcn.h>

#include "host-exception.h"
#include "pkcs11/exceptions.h"
#include "pkcs11/module-path.h"
#include "scope-guard.h"
#include "tv/pkcs11_answers.h"

namespace tavinel {
namespace pkcs11 {
namespace {

void* loadLibrary(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        throw RuntimeException(__FILE__, __LINE__,
                               "Cannot load the PKCS#11 module " + path + ": " +
                                   (reason != nullptr ? reason : "unknown reason"));
    }
    return library;
}

CK_FUNCTION_LIST* fetchFunctionList(void* library) {
    auto* getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        throw RuntimeException(__FILE__, __LINE__, "The PKCS#11 module has no C_GetFunctionList");
    }
    CK_FUNCTION_LIST* list = nullptr;
    checkReturnValue(getFunctionList(&list));
    if (list == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_FAILED);
    }
    return list;
}

}  // namespace

Module::Module() : Module(modulePath()) {}

// When construction fails after the load the library stays loaded: the module may have started
// threads of its own that must not lose their code.
Module::Module(const std::string& libraryPath)
    : m_library(loadLibrary(libraryPath)), m_functions(fetchFunctionList(m_library)) {
    start();
}

Module::Module(CK_FUNCTION_LIST* functions) : m_functions(functions) {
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
    std::vector<CK_SLOT_ID> ids;
    for (;;) {
        CK_ULONG count = 0;
        m_functions.getSlotList(CK_TRUE, nullptr, &count);
        if (count == 0) {
            break;
        }
        ids.resize(count);
        try {
            m_functions.getSlotList(CK_TRUE, ids.data(), &count);
        } catch (const BufferTooSmallException&) {
            continue;  // a token arrived between the two calls
        }
        // Answered CKR_OK: a longer list was written only as far as it fit.
        checkReturnValue(tv::p11::checkAnswered(count, ids.size()));
        ids.resize(count);
        break;
    }
    for (const CK_SLOT_ID id : ids) {
        if (m_slots.count(id) == 0) {
            m_slots.emplace(id, std::make_shared<Slot>(&m_functions, id));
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
    CK_SLOT_ID id = 0;
    m_functions.waitForSlotEvent(0, &id, nullptr);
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

}  // namespace pkcs11
}  // namespace tavinel
