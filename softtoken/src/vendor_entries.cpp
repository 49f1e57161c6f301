// The vendor's extended function list (C_EX_GetFunctionListExtended): format, extended token
// information, unblock of the user PIN, journal and the TLS profile list.
#include <cstring>

#include "entry_util.h"
#include "module.h"
#include "tv_pkcs11_vendor.h"

using namespace softtoken;

namespace {

// Fills every reserved entry of the table, so calling one returns CKR_FUNCTION_NOT_SUPPORTED
// instead of jumping through a null pointer.
CK_RV notSupported() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV formatToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pAdminPin, CK_ULONG ulAdminPinLen,
                  TV_FORMAT_PARAMS_PTR pFormat) {
    Module& m = Module::instance();
    return m.call("C_EX_FormatToken", [&] {
        // ulSizeofThis must match this module's struct exactly, so a caller built against another
        // layout gets CKR_ARGUMENTS_BAD before any later field is read.
        require(pFormat != nullptr && pFormat->ulSizeofThis == sizeof(TV_FORMAT_PARAMS),
                CKR_ARGUMENTS_BAD);
        // A null pointer is accepted only with a length of zero, which stands for an empty user
        // PIN or label.
        require(pFormat->pUserPin != nullptr || pFormat->ulUserPinLen == 0, CKR_ARGUMENTS_BAD);
        require(pFormat->pLabel != nullptr || pFormat->ulLabelLen == 0, CKR_ARGUMENTS_BAD);
        // 32 is the width of CK_TOKEN_INFO's label; Token::format then checks the text itself.
        require(pFormat->ulLabelLen <= 32, CKR_ARGUMENTS_BAD);
        Token& t = m.tokenIn(slotID);
        // Formatting replaces all of the token's content, so it is refused while the module counts
        // open sessions on the slot.
        require(m.sessionCount(slotID, false) == 0, CKR_SESSION_EXISTS);
        return t.format(pinBytes(pAdminPin, ulAdminPinLen), *pFormat);
    });
}

CK_RV getTokenInfoExtended(CK_SLOT_ID slotID, TV_TOKEN_INFO_EXTENDED_PTR pInfo) {
    Module& m = Module::instance();
    return m.call("C_EX_GetTokenInfoExtended", [&] {
        require(pInfo != nullptr && pInfo->ulSizeofThis == sizeof(TV_TOKEN_INFO_EXTENDED),
                CKR_ARGUMENTS_BAD);
        Token& t = m.tokenIn(slotID);
        // Re-reads the PIN counters first, so the reply shows changes made by other processes.
        t.refresh();
        t.fillExtendedInfo(*pInfo);
        return CKR_OK;
    });
}

CK_RV unblockUserPin(CK_SESSION_HANDLE hSession) {
    Module& m = Module::instance();
    return m.call("C_EX_UnblockUserPIN", [&] {
        const Session& s = m.session(hSession);
        // The login is looked up for the session's slot, so only a session on a slot where the SO
        // is logged in may unblock.
        require(m.loggedIn(s.slot()) == CKU_SO, CKR_USER_NOT_LOGGED_IN);
        return m.tokenOf(s).unblockUserPin();
    });
}

CK_RV getJournal(CK_SLOT_ID slotID, CK_BYTE_PTR pJournal, CK_ULONG_PTR pulJournalLen) {
    Module& m = Module::instance();
    return m.call("C_EX_GetJournal", [&] {
        require(pulJournalLen != nullptr, CKR_ARGUMENTS_BAD);
        // Only the length pointer is checked here; pJournal goes to putOutput as it was given.
        return putOutput(m.tokenIn(slotID).journal().read(), pJournal, pulJournalLen);
    });
}

CK_RV profileControl(CK_SLOT_ID slotID, CK_ULONG ulCode, CK_VOID_PTR pData) {
    Module& m = Module::instance();
    return m.call("C_EX_ProfileControl", [&] {
        // pData is read as a TV_PROFILE_LIST for TV_PROFILE_GET_LIST and as an array of CK_ULONG
        // for TV_PROFILE_SELECT; any other code gets CKR_ARGUMENTS_BAD.
        require(pData != nullptr, CKR_ARGUMENTS_BAD);
        Token& t = m.tokenIn(slotID);
        t.refresh();
        const std::vector<CK_ULONG>& profiles = t.state().profiles;
        if (ulCode == TV_PROFILE_GET_LIST) {
            auto* list = static_cast<TV_PROFILE_LIST*>(pData);
            return putOutput(profiles, list->pValues, &list->ulCount);
        }
        if (ulCode == TV_PROFILE_SELECT) {
            // The caller hands back the list it read; it has as many values as the token offers.
            const auto* values = static_cast<const CK_ULONG*>(pData);
            // The count comes from the token's current list: with 3 profiles offered, values[0] to
            // values[2] are read.
            return t.selectProfiles(std::vector<CK_ULONG>(values, values + profiles.size()));
        }
        return CKR_ARGUMENTS_BAD;
    });
}

TV_FUNCTION_LIST_EXTENDED makeList() {
    TV_FUNCTION_LIST_EXTENDED list;
    list.version = {1, 0};
    list.reserved0 = notSupported;
    list.C_EX_FormatToken = formatToken;
    list.C_EX_GetTokenInfoExtended = getTokenInfoExtended;
    list.C_EX_UnblockUserPIN = unblockUserPin;
    for (auto& entry : list.reserved4) {
        entry = notSupported;
    }
    list.C_EX_GetJournal = getJournal;
    for (auto& entry : list.reserved22) {
        entry = notSupported;
    }
    list.C_EX_ProfileControl = profileControl;
    return list;
}

// Built once at static initialisation; every caller receives the address of this single table,
// which lasts as long as the library.
TV_FUNCTION_LIST_EXTENDED g_extended = makeList();

}  // namespace

// Reads no module or token state and only hands out the table's address; a null destination
// returns CKR_ARGUMENTS_BAD.
extern "C" CK_RV C_EX_GetFunctionListExtended(TV_FUNCTION_LIST_EXTENDED_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *ppFunctionList = &g_extended;
    return CKR_OK;
}
