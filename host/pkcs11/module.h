// The PKCS#11 module of the host: loads the library, initialises it for OS locking, keeps one Slot
// per slot id and waits for slot events. Exactly one exists, built by the program's start-up
// before the token manager; Module::finalize releases a blocked slot-event wait at shut-down.
#pragma once

#include <deque>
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
    // hold a token (one gone since the slot list was read is left out). Any failing PKCS#11 call is
    // thrown; a library that cannot be loaded or lacks C_GetFunctionList throws RuntimeException.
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
    // Blocks for the next slot event and returns that slot's Slot, updated; the events the module
    // holds besides are drained at once and returned by the next calls, each slot once. A module
    // that answers more than 1,024 events without CKR_NO_EVENT is refused (ModuleAnswerException).
    // After finalize() the wait ends with CryptokiNotInitializedException. One caller at a time.
    std::shared_ptr<Slot> waitForSlotEvent();

    void* handle() const { return m_library; }
    CK_FUNCTION_LIST* functionList() const { return m_functions.get(); }
    const FunctionList* functions() const { return &m_functions; }

private:
    // C_Initialize for OS locking, then the slots that hold a token.
    void start();
    void readSlotsWithToken();
    // `first`, then the events the module holds, each slot once, in the order they came.
    std::deque<CK_SLOT_ID> drainSlotEvents(CK_SLOT_ID first) const;

    void* m_library = nullptr;
    FunctionList m_functions;
    bool m_initialized = false;
    mutable std::mutex m_mutex;
    std::unordered_map<CK_SLOT_ID, std::shared_ptr<Slot>> m_slots;
    // Drained events not yet returned; only the slot-event waiter touches them.
    std::deque<CK_SLOT_ID> m_pendingEvents;
};

}  // namespace pkcs11
}  // namespace tavinel
