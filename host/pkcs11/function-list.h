// The host's door to a PKCS#11 module: FunctionList passes each standard call through and throws
// the exception of any return code other than CKR_OK. Owned (embedded) by Module; Slot, Token,
// Session and Object keep a pointer to it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>

namespace tavinel {
namespace pkcs11 {

class FunctionList {
public:
    // Keeps its own copy of a checked `list` (tv::p11::takeCopy), which it calls from then on.
    explicit FunctionList(CK_FUNCTION_LIST* list = nullptr);
    ~FunctionList();
    FunctionList(FunctionList&&) = default;
    FunctionList& operator=(FunctionList&&) = delete;

    // The copy, which tvengine's sessions of the host's tokens also call.
    CK_FUNCTION_LIST* get() const { return m_list.get(); }

    void initialize(CK_C_INITIALIZE_ARGS* args) const;
    void finalize(void* reserved) const;
    void getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) const;
    void getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) const;
    void getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) const;
    void openSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                     CK_SESSION_HANDLE* session) const;
    void closeSession(CK_SESSION_HANDLE session) const;
    void login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const unsigned char* pin,
               CK_ULONG pinLength) const;
    void getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE* attributes, CK_ULONG count) const;
    void findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count) const;
    void findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                     CK_ULONG* count) const;
    void findObjectsFinal(CK_SESSION_HANDLE session) const;
    void waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) const;

private:
    std::unique_ptr<CK_FUNCTION_LIST> m_list;
};

}  // namespace pkcs11
}  // namespace tavinel
