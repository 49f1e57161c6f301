// C_* entry points: sessions, login and logout.
#include "entry_util.h"
#include "module.h"

using namespace softtoken;

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
    (void)pApplication;
    (void)Notify;
    Module& m = Module::instance();
    return m.call("C_OpenSession", [&] {
        require(phSession != nullptr, CKR_ARGUMENTS_BAD);
        *phSession = m.openSession(slotID, flags);
        return CKR_OK;
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    Module& m = Module::instance();
    return m.call("C_CloseSession", [&] {
        m.session(hSession);
        m.closeSession(hSession);
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    Module& m = Module::instance();
    return m.call("C_CloseAllSessions", [&] {
        require(slotID < kSlotCount, CKR_SLOT_ID_INVALID);
        m.refreshSlots();
        m.closeAllSessions(slotID);
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    Module& m = Module::instance();
    return m.call("C_GetSessionInfo", [&] {
        require(pInfo != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(hSession);
        pInfo->slotID = s.slot();
        pInfo->state = m.sessionState(s);
        pInfo->flags = s.flags();
        pInfo->ulDeviceError = 0;
        return CKR_OK;
    });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Module::instance().call("C_GetOperationState",
                                   [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
    return Module::instance().call("C_SetOperationState",
                                   [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
    Module& m = Module::instance();
    return m.call("C_Login", [&] {
        Session& s = m.session(hSession);
        const CK_USER_TYPE current = m.loggedIn(s.slot());
        const Pin pin = pinBytes(pPin, ulPinLen);
        CK_RV rv = CKR_OK;
        if (userType == CKU_CONTEXT_SPECIFIC) {
            // It confirms the PIN for the operation just started: without one there is nothing to
            // confirm, and no try is spent. No key asks for re-authentication; a logged-in user
            // may still confirm the PIN.
            require(s.hasKeyOperation(), CKR_OPERATION_NOT_INITIALIZED);
            require(current == CKU_USER, CKR_USER_NOT_LOGGED_IN);
            return m.tokenOf(s).login(CKU_USER, pin);
        }
        require(userType == CKU_USER || userType == CKU_SO, CKR_USER_TYPE_INVALID);
        if (current == userType) {
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        require(current == kNobody, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
        if (userType == CKU_SO) {
            require(!m.hasReadOnlySession(s.slot()), CKR_SESSION_READ_ONLY_EXISTS);
        }
        rv = m.tokenOf(s).login(userType, pin);
        if (rv == CKR_OK) {
            m.setLoggedIn(s.slot(), userType);
        }
        return rv;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    Module& m = Module::instance();
    return m.call("C_Logout", [&] {
        Session& s = m.session(hSession);
        require(m.loggedIn(s.slot()) != kNobody, CKR_USER_NOT_LOGGED_IN);
        m.endLogin(s.slot());
        return CKR_OK;
    });
}

}  // extern "C"
