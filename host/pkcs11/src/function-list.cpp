// FunctionList: checked pass-through of the standard PKCS#11 calls.
#include "pkcs11/function-list.h"

#include "pkcs11/exceptions.h"
#include "tv/pkcs11_function_list.h"

namespace tavinel {
namespace pkcs11 {
namespace {

// Calls the entry `member` of the list; a module that leaves an entry empty answers as
// CKR_FUNCTION_NOT_SUPPORTED would, rather than being called through a null pointer.
template <typename Fn, typename... Args>
void call(const CK_FUNCTION_LIST* list, Fn CK_FUNCTION_LIST::*member, Args... args) {
    // A FunctionList built without a list (the default nullptr) answers every call as not
    // supported too, the same way as an empty entry.
    if (list == nullptr || list->*member == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_NOT_SUPPORTED);
    }
    // The arguments are passed on by value exactly as given; any return code other than CKR_OK is
    // thrown.
    checkReturnValue((list->*member)(args...));
}

}  // namespace

// A null `list` leaves m_list empty. Otherwise the copy lives on the heap, so its address, which
// get() hands out, stays the same when the FunctionList is moved.
FunctionList::FunctionList(CK_FUNCTION_LIST* list) {
    if (list != nullptr) {
        m_list = std::make_unique<CK_FUNCTION_LIST>();
        tv::p11::takeCopy(list, m_list.get());
    }
}

// forgetCopy pairs with takeCopy and runs only when a copy was taken; a moved-from FunctionList
// holds null and skips it, so each copy is forgotten once.
FunctionList::~FunctionList() {
    if (m_list) {
        tv::p11::forgetCopy(m_list.get());
    }
}

void FunctionList::initialize(CK_C_INITIALIZE_ARGS* args) const {
    // C_Initialize takes a void pointer, hence the cast of the typed arguments.
    call(m_list.get(), &CK_FUNCTION_LIST::C_Initialize, static_cast<void*>(args));
}

void FunctionList::finalize(void* reserved) const {
    call(m_list.get(), &CK_FUNCTION_LIST::C_Finalize, reserved);
}

// With `slots` null the module writes only the count; a too-short array comes back as
// BufferTooSmallException for the caller to retry.
void FunctionList::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) const {
    call(m_list.get(), &CK_FUNCTION_LIST::C_GetSlotList, tokenPresent, slots, count);
}

void FunctionList::getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) const {
    call(m_list.get(), &CK_FUNCTION_LIST::C_GetSlotInfo, slot, info);
}

void FunctionList::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) const {
    call(m_list.get(), &CK_FUNCTION_LIST::C_GetTokenInfo, slot, info);
}

void FunctionList::openSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                               CK_SESSION_HANDLE* session) const {
    call(m_list.get(), &CK_FUNCTION_LIST::C_OpenSession, slot, flags, application, notify, session);
}

void FunctionList::closeSession(CK_SESSION_HANDLE session) const {
    call(m_list.get(), &CK_FUNCTION_LIST::C_CloseSession, session);
}

void FunctionList::login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const unsigned char* pin,
                         CK_ULONG pinLength) const {
    // C_Login does not write the PIN; the standard prototype just lacks the const.
    call(m_list.get(), &CK_FUNCTION_LIST::C_Login, session, userType,
         const_cast<unsigned char*>(pin), pinLength);
}

void FunctionList::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     CK_ATTRIBUTE* attributes, CK_ULONG count) const {
    // A non-OK overall code throws, so the per-record lengths the module wrote are seen by the
    // caller only when it answered CKR_OK.
    call(m_list.get(), &CK_FUNCTION_LIST::C_GetAttributeValue, session, object, attributes, count);
}

void FunctionList::findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes,
                                   CK_ULONG count) const {
    call(m_list.get(), &CK_FUNCTION_LIST::C_FindObjectsInit, session, attributes, count);
}

void FunctionList::findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects,
                               CK_ULONG maxCount, CK_ULONG* count) const {
    // `count` receives how many handles were written, at most `maxCount`.
    call(m_list.get(), &CK_FUNCTION_LIST::C_FindObjects, session, objects, maxCount, count);
}

void FunctionList::findObjectsFinal(CK_SESSION_HANDLE session) const {
    call(m_list.get(), &CK_FUNCTION_LIST::C_FindObjectsFinal, session);
}

void FunctionList::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) const {
    // With CKF_DONT_BLOCK a module without events answers CKR_NO_EVENT, which is thrown here like
    // any other code other than CKR_OK.
    call(m_list.get(), &CK_FUNCTION_LIST::C_WaitForSlotEvent, flags, slot, reserved);
}

}  // namespace pkcs11
}  // namespace tavinel
