// The PKCS#11 module of the host: loads the library, initialises it for OS locking, keeps one Slot
// per slot id and waits for slot events. Exactly one exists, built by the program's start-up
// before the token manager; Module::finalize releases a blocked slot-event wait at shut-down.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11/function-list.h"
#include "pkcs11/slot.h"

namespace tavinel {
namespace pkcs11 {

class Module {
public:
    // Loads the module found by modulePath().
    Module();
    // Loads the module at `libraryPath` (a full path), initialises it and reads the slots that
    // hold a token. Any failing PKCS#11 call is thrown; a library that cannot be loaded or lacks
    // C_GetFunctionList throws RuntimeException.
    explicit Module(const std::string& libraryPath);
    // The same over the function list of a module the caller has loaded and keeps loaded (tests
    // and fuzzing put their own function list here).
    explicit Module(CK_FUNCTION_LIST* functions);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // C_Finalize; a failure is thrown and leaves the module initialised.
    void finalize();
    // The known slots (those without a token left out when `tokenPresent`), in no fixed order.
    std::vector<std::shared_ptr<Slot>> slots(bool tokenPresent) const;
    // Blocks for the next slot event and returns that slot's Slot, updated. After finalize() the
    // wait ends with CryptokiNotInitializedException.
    std::shared_ptr<Slot> waitForSlotEvent();

    void* handle() const { return m_library; }
    CK_FUNCTION_LIST* functionList() const { return m_functions.get(); }
    const FunctionList* functions() const { return &m_functions; }

private:
    // C_Initialize for OS locking, then the slots that hold a token.
    void start();
    void readSlotsWithToken();

    void* m_library = nullptr;
    FunctionList m_functions;
    bool m_initialized = false;
    mutable std::mutex m_mutex;
    std::unordered_map<CK_SLOT_ID, std::shared_ptr<Slot>> m_slots;
};

}  // namespace pkcs11
}  // namespace tavinel
