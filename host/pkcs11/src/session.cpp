// Session: open/close, login and the chunked object search.
#include "pkcs11/session.h"

#include <utility>

#include "pkcs11/exceptions.h"
#include "scope-guard.h"
#include "tv/pkcs11_answers.h"

namespace tavinel {
namespace pkcs11 {
namespace {
// Handles asked for per C_FindObjects call. The test's 70 matching objects come back as 32, 32 and
// 6, and then a 0 that ends the loop.
constexpr CK_ULONG kFindChunk = 32;
}

Session::Session(const FunctionList* functions, CK_SLOT_ID slot, CK_FLAGS flags)
    : m_functions(functions) {
    CK_SESSION_HANDLE handle = 0;
    // CKF_SERIAL_SESSION is always added because PKCS#11 requires it on every C_OpenSession.
    // m_handle is set only after openSession returns, so a throwing call leaves no handle to
    // close.
    m_functions->openSession(slot, flags | CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    m_handle = handle;
}

Session::Session(Session&& other) noexcept
    : m_functions(other.m_functions), m_handle(std::exchange(other.m_handle, 0)) {}

Session::~Session() {
    if (m_handle == 0) {
        return;
    }
    // A destructor must not throw, so close failures are dropped.
    try {
        m_functions->closeSession(m_handle);
    } catch (const std::exception&) {
    }
}

void Session::login(const std::string& pin, CK_USER_TYPE userType) const {
    // The PIN goes as raw bytes plus its length, with no terminator. An empty string passes length
    // 0.
    m_functions->login(m_handle, userType, reinterpret_cast<const unsigned char*>(pin.data()),
                       pin.size());
}

std::vector<Object> Session::findObjects(const AttributeTemplate& attributes) const {
    std::vector<CK_ATTRIBUTE> records = attributes.toCkAttributes();
    // An empty template is passed as null with count 0, which PKCS#11 treats as matching every
    // object.
    m_functions->findObjectsInit(m_handle, records.empty() ? nullptr : records.data(),
                                 records.size());
    // The guard is built only after init succeeded, so findObjectsFinal runs exactly once on every
    // later exit, including exceptions from the checks below.
    const BasicScopeGuard<StderrScopeReporter> finalGuard(
        [this] { m_functions->findObjectsFinal(m_handle); });

    const CK_FUNCTION_LIST* list = m_functions->get();
    std::vector<Object> objects;
    CK_OBJECT_HANDLE chunk[kFindChunk];
    for (;;) {
        CK_ULONG count = 0;
        m_functions->findObjects(m_handle, chunk, kFindChunk, &count);
        // The count is checked against the room before any handle is read. For example, 37
        // reported for 32 slots throws.
        checkAnswer(tv::p11::checkAnswered(count, kFindChunk), list,
                    [&] { return tv::p11::pastRoom("C_FindObjects", count, kFindChunk); });
        if (count == 0) {
            break;
        }
        // A module whose search never ends would keep the host.
        checkAnswer(tv::p11::checkAnnounced(tv::p11::Kind::Objects, objects.size() + count), list,
                    [] { return tv::p11::searchWithoutEnd("C_FindObjects"); });
        for (CK_ULONG i = 0; i < count; ++i) {
            // Handles are copied out of the chunk before the next call reuses it.
            objects.emplace_back(m_functions, m_handle, chunk[i]);
        }
    }
    return objects;
}

}  // namespace pkcs11
}  // namespace tavinel
