// C_* entry points: library, slot and token information, slot events, token and PIN set-up.
#include <cstring>

#include "entry_util.h"
#include "mechanism_table.h"
#include "module.h"
#include "tv/standard_descriptors.h"
#include "tv_pkcs11_vendor.h"

using namespace softtoken;

extern "C" {

// Unlike most entry points in this file, this one is not wrapped in Module::call. pInitArgs, null
// included, is handed to Module::initialize as a CK_C_INITIALIZE_ARGS pointer for it to judge.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    // Before the token's first file: a caller started with standard error closed would otherwise
    // find the module's warnings inside the token's lock or object files.
    if (tv_open_closed_standard_descriptors() < 0) {
        // A negative result from the descriptor step ends the call here, so the module is never
        // initialized while the standard descriptors are still closed.
        return CKR_GENERAL_ERROR;
    }
    return Module::instance().initialize(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    // Any non-null reserved pointer is refused before the module is asked to finalize, and like
    // C_Initialize this bypasses Module::call.
    if (pReserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return Module::instance().finalize();
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return Module::instance().call("C_GetInfo", [&] {
        require(pInfo != nullptr, CKR_ARGUMENTS_BAD);
        // Zeroing the whole structure first leaves every field not set below, such as flags, at
        // zero. padText then fills the fixed-width text fields.
        std::memset(pInfo, 0, sizeof *pInfo);
        pInfo->cryptokiVersion = {2, 40};
        padText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, TV_MANUFACTURER_ID);
        padText(pInfo->libraryDescription, sizeof pInfo->libraryDescription,
                "Tavinel ONYX software token");
        pInfo->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    Module& m = Module::instance();
    return m.call("C_GetSlotList", [&] {
        require(pulCount != nullptr, CKR_ARGUMENTS_BAD);
        // Slots are refreshed before the scan so that presence reflects the tokens as they stand
        // now. A slot counts as present exactly when tokenIn does not throw a CkError, and with
        // tokenPresent false every id below kSlotCount is listed. For example, with three slots
        // and a token only in slot 1, tokenPresent true yields {1} and false yields {0, 1, 2}.
        m.refreshSlots();
        std::vector<CK_SLOT_ID> slots;
        for (CK_SLOT_ID id = 0; id < kSlotCount; ++id) {
            bool present = true;
            try {
                m.tokenIn(id);
            } catch (const CkError&) {
                present = false;
            }
            if (!tokenPresent || present) {
                slots.push_back(id);
            }
        }
        // Only pulCount must be non-null, so pSlotList may be null. putOutput receives both
        // pointers.
        return putOutput(slots, pSlotList, pulCount);
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    Module& m = Module::instance();
    return m.call("C_GetSlotInfo", [&] {
        require(pInfo != nullptr, CKR_ARGUMENTS_BAD);
        // The slot id is range-checked here rather than through tokenIn, because a slot without a
        // token is still a valid slot for this call.
        require(slotID < kSlotCount, CKR_SLOT_ID_INVALID);
        std::memset(pInfo, 0, sizeof *pInfo);
        padText(pInfo->slotDescription, sizeof pInfo->slotDescription,
                "Tavinel software reader " + std::to_string(slotID));
        padText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, TV_MANUFACTURER_ID);
        // Every slot is described as a removable hardware slot, and only the presence flag depends
        // on the token.
        pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        try {
            // A CkError from tokenIn just leaves CKF_TOKEN_PRESENT clear instead of failing the
            // call.
            m.tokenIn(slotID);
            pInfo->flags |= CKF_TOKEN_PRESENT;
        } catch (const CkError&) {
        }
        pInfo->hardwareVersion = {1, 0};
        pInfo->firmwareVersion = {1, 0};
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    Module& m = Module::instance();
    return m.call("C_GetTokenInfo", [&] {
        require(pInfo != nullptr, CKR_ARGUMENTS_BAD);
        // tokenIn throws for a slot without a usable token, which ends the call. refresh runs
        // before fillTokenInfo so that the filled fields come from the token's refreshed state.
        Token& t = m.tokenIn(slotID);
        t.refresh();
        t.fillTokenInfo(*pInfo);
        // These are set after fillTokenInfo, so the counts come from the module's sessions
        // whatever fillTokenInfo wrote. false fills the total count and true the read-write count.
        pInfo->ulSessionCount = m.sessionCount(slotID, false);
        pInfo->ulRwSessionCount = m.sessionCount(slotID, true);
        return CKR_OK;
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    // This also bypasses Module::call: the reserved pointer must be null, and flags go to the
    // module unchanged.
    if (pReserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return Module::instance().waitForSlotEvent(flags, pSlot);
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
    Module& m = Module::instance();
    return m.call("C_GetMechanismList", [&] {
        require(pulCount != nullptr, CKR_ARGUMENTS_BAD);
        // The returned token is unused. The call only makes an invalid or empty slot fail before
        // the list is written, and the list is the same for every slot.
        m.tokenIn(slotID);
        return putOutput(mechanism_table::list(), pMechanismList, pulCount);
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    Module& m = Module::instance();
    return m.call("C_GetMechanismInfo", [&] {
        require(pInfo != nullptr, CKR_ARGUMENTS_BAD);
        m.tokenIn(slotID);
        // mechanism_table::info returns false for a type it does not hold, which becomes
        // CKR_MECHANISM_INVALID.
        require(mechanism_table::info(type, *pInfo), CKR_MECHANISM_INVALID);
        return CKR_OK;
    });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_UTF8CHAR_PTR pLabel) {
    Module& m = Module::instance();
    return m.call("C_InitToken", [&] {
        require(pLabel != nullptr, CKR_ARGUMENTS_BAD);
        // Checked before anything changes: a label the token cannot store must not leave it
        // half formatted. The field is padded with blanks (some callers pad it with NULs, a
        // zeroed buffer); a NUL or any other control character within the label is refused.
        std::string label(reinterpret_cast<const char*>(pLabel), kMaxLabelBytes);
        // The set holds a blank and a NUL, spelled with an explicit length because the literal
        // alone would end at its NUL. For "abc" followed by 29 blanks the label becomes "abc". For
        // 32 blanks, find_last_not_of returns npos, npos + 1 wraps to 0, and the label becomes
        // empty.
        label.erase(label.find_last_not_of(std::string(" \0", 2)) + 1);
        try {
            // tokenLabel signals a refused label with std::invalid_argument, which is mapped to
            // CKR_ARGUMENTS_BAD before the slot is even looked up.
            label = tokenLabel(label);
        } catch (const std::invalid_argument&) {
            return CKR_ARGUMENTS_BAD;
        }
        label.erase(label.find_last_not_of(' ') + 1);  // before a letter cut at the 32nd byte
        Token& t = m.tokenIn(slotID);
        // Formatting is refused while any session is open on the slot.
        require(m.sessionCount(slotID, false) == 0, CKR_SESSION_EXISTS);
        return t.initToken(pinBytes(pPin, ulPinLen), label);
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    Module& m = Module::instance();
    return m.call("C_InitPIN", [&] {
        Session& s = m.session(hSession);
        // Login state is looked up per slot, so an SO login made through another session on the
        // same slot also allows this call. The session itself must also be read-write.
        require(m.loggedIn(s.slot()) == CKU_SO, CKR_USER_NOT_LOGGED_IN);
        require(s.readWrite(), CKR_SESSION_READ_ONLY);
        return m.tokenOf(s).initUserPin(pinBytes(pPin, ulPinLen));
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    Module& m = Module::instance();
    return m.call("C_SetPIN", [&] {
        Session& s = m.session(hSession);
        require(s.readWrite(), CKR_SESSION_READ_ONLY);
        // The SO changes the SO PIN; everyone else (logged in as user or not) the user PIN.
        const CK_USER_TYPE who = m.loggedIn(s.slot()) == CKU_SO ? CKU_SO : CKU_USER;
        // Whether the old PIN matches is left to setPin, and both PINs reach it as byte strings.
        return m.tokenOf(s).setPin(who, pinBytes(pOldPin, ulOldLen), pinBytes(pNewPin, ulNewLen));
    });
}

}  // extern "C"
