// A PKCS#11 module for the tests that misbehaves as a faulty vendor module would: every call
// passes through to the software token, and one thing is answered wrong, as TV_MISBEHAVE says:
//   no-list                  C_GetFunctionList answers CKR_OK and no list
//   no-vendor-list           the same for the vendor's list
//   no-entry:NAME            that entry of the standard or the vendor's list is empty
//   endless:C_GetSlotList    a list that keeps growing: every call with a buffer answers
//                            CKR_BUFFER_TOO_SMALL
//   endless:C_FindObjects    a search that never ends: once through, it finds again what
//                            searches found before
//   past-room:C_GetSlotList  a slot list with one slot more than its room, answered CKR_OK
//   grows-once:C_GetSlotList the first list asked for with a buffer answers CKR_BUFFER_TOO_SMALL,
//                            as when a token is put in between the count and the list
//   gone:C_GetSlotInfo       the slot lists name one slot more, gone before its info is read
//                            (CKR_SLOT_ID_INVALID)
//   gone:C_GetTokenInfo      the same slot with a token in its slot info, gone before its token
//                            info is read (CKR_TOKEN_NOT_PRESENT)
//   endless:C_WaitForSlotEvent  every wait, blocking or not, answers an event of the first slot
//   blocks:C_WaitForSlotEvent   every wait blocks for good, CKF_DONT_BLOCK or not
//   spins:C_WaitForSlotEvent    every blocking wait answers an event of the first slot at once,
//                            which changes nothing; a wait with CKF_DONT_BLOCK answers none
//   fails:C_Finalize         C_Finalize answers CKR_GENERAL_ERROR and finalises nothing
//   blocks:C_Finalize        C_Finalize blocks for good
//   grows:C_GetAttributeValue  every value read into a buffer answers CKR_OK and a length one
//                            past it
//   grows:C_EX_ProfileControl  the profile list read into a buffer answers CKR_BUFFER_TOO_SMALL
//   huge:C_Sign              a signature asked for with a buffer answers CKR_BUFFER_TOO_SMALL
//                            and a length of 1 GiB
//   zero:C_Sign              a signature made into a buffer is answered with zeros for its bytes
//   untouched:C_GenerateRandom  random bytes are answered CKR_OK, the buffer left as it was
//   huge:C_GetSlotList       a slot count of (CK_ULONG)-2
//   huge:C_GetAttributeValue every length asked for is 1 GiB
//   huge:C_EX_GetJournal     the journal's length asked for is 128 MiB
//   shared-login:PIN         another program is logged in with PIN, as a module whose login
//                            state every program shares has it: a user's C_Login logs in with
//                            PIN, whatever PIN it was given, and answers
//                            CKR_USER_ALREADY_LOGGED_IN
// Unset, it answers as the software token does. The programs load it as any module.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tv/pkcs11_function_list.h"
#include "tv_pkcs11_vendor.h"

namespace {

CK_FUNCTION_LIST* g_real = nullptr;
TV_FUNCTION_LIST_EXTENDED* g_realVendor = nullptr;
CK_FUNCTION_LIST g_list;
TV_FUNCTION_LIST_EXTENDED g_vendor;
std::string g_lie;

// The handles this search found, answered again once the token's search has ended; a search
// that found none answers those the searches before it found.
std::vector<CK_OBJECT_HANDLE> g_search;
std::vector<CK_OBJECT_HANDLE> g_earlier;
size_t g_again = 0;

// The slot of the lies "gone:": no software token has it.
constexpr CK_SLOT_ID kGoneSlot = 0x7fff;
bool g_grown = false;

bool lying(const char* lie) {
    return g_lie == lie;
}

bool lyingGone() {
    return g_lie.rfind("gone:", 0) == 0;
}

// The software token's list with the gone slot at its end.
CK_RV slotListWithGone(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    CK_ULONG real = 0;
    CK_RV rv = g_real->C_GetSlotList(present, nullptr, &real);
    if (rv != CKR_OK) {
        return rv;
    }
    if (list == nullptr || *count < real + 1) {
        rv = list == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
        *count = real + 1;
        return rv;
    }
    rv = g_real->C_GetSlotList(present, list, &real);
    if (rv == CKR_OK) {
        list[real] = kGoneSlot;
        *count = real + 1;
    }
    return rv;
}

CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    const CK_ULONG room = list != nullptr ? *count : 0;
    if (lyingGone()) {
        return slotListWithGone(present, list, count);
    }
    if (lying("grows-once:C_GetSlotList") && list != nullptr && !g_grown) {
        g_grown = true;
        *count = room + 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (lying("endless:C_GetSlotList") && list != nullptr) {
        *count = room + 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    const CK_RV rv = g_real->C_GetSlotList(present, list, count);
    if (rv == CKR_OK && list == nullptr && lying("huge:C_GetSlotList")) {
        *count = static_cast<CK_ULONG>(-2);
    }
    if (rv == CKR_OK && list != nullptr && lying("past-room:C_GetSlotList")) {
        *count = room + 1;
    }
    return rv;
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (slot != kGoneSlot || !lying("gone:C_GetTokenInfo")) {
        return g_real->C_GetSlotInfo(slot, info);
    }
    CK_SLOT_ID first = 0;
    CK_ULONG count = 1;
    const CK_RV rv = g_real->C_GetSlotList(CK_TRUE, &first, &count);
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
        return rv;
    }
    return g_real->C_GetSlotInfo(first, info);
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return slot == kGoneSlot && lying("gone:C_GetTokenInfo") ? CKR_TOKEN_NOT_PRESENT
                                                             : g_real->C_GetTokenInfo(slot, info);
}

CK_RV waitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
    CK_ULONG count = 1;
    const CK_RV rv = g_real->C_GetSlotList(CK_TRUE, slot, &count);
    return rv == CKR_BUFFER_TOO_SMALL ? CKR_OK : rv;
}

CK_RV spinningWait(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    return (flags & CKF_DONT_BLOCK) != 0 ? CKR_NO_EVENT : waitForSlotEvent(flags, slot, reserved);
}

CK_RV failingFinalize(CK_VOID_PTR) {
    return CKR_GENERAL_ERROR;
}

CK_RV blockingWait(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    for (;;) {
        pause();
    }
}

CK_RV blockingFinalize(CK_VOID_PTR) {
    for (;;) {
        pause();
    }
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
    if (signature == nullptr) {
        return g_real->C_Sign(session, data, length, signature, signatureLength);
    }
    *signatureLength = CK_ULONG{1} << 30;
    return CKR_BUFFER_TOO_SMALL;
}

CK_RV zeroSignature(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length,
                    CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    const CK_RV rv = g_real->C_Sign(session, data, length, signature, signatureLength);
    if (rv == CKR_OK && signature != nullptr) {
        std::memset(signature, 0, *signatureLength);
    }
    return rv;
}

CK_RV untouchedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CKR_OK;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR search, CK_ULONG count) {
    g_earlier.insert(g_earlier.end(), g_search.begin(), g_search.end());
    g_search.clear();
    g_again = 0;
    return g_real->C_FindObjectsInit(session, search, count);
}

CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most,
                  CK_ULONG_PTR found) {
    const CK_RV rv = g_real->C_FindObjects(session, objects, most, found);
    if (rv != CKR_OK) {
        return rv;
    }
    g_search.insert(g_search.end(), objects, objects + *found);
    const std::vector<CK_OBJECT_HANDLE>& again = g_search.empty() ? g_earlier : g_search;
    if (*found == 0 && most > 0 && !again.empty()) {
        objects[0] = again[g_again++ % again.size()];
        *found = 1;
    }
    return rv;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    const CK_RV rv = g_real->C_GetAttributeValue(session, object, attributes, count);
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].pValue == nullptr &&
            attributes[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            attributes[i].ulValueLen = CK_ULONG{1} << 30;
        }
    }
    return rv;
}

CK_RV growingAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    const CK_RV rv = g_real->C_GetAttributeValue(session, object, attributes, count);
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
        if (attributes[i].pValue != nullptr) {
            attributes[i].ulValueLen += 1;
        }
    }
    return rv;
}

CK_RV growingProfiles(CK_SLOT_ID slot, CK_ULONG mode, CK_VOID_PTR data) {
    auto* list = static_cast<TV_PROFILE_LIST*>(data);
    if (mode == TV_PROFILE_GET_LIST && list->pValues != nullptr) {
        list->ulCount += 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    return g_realVendor->C_EX_ProfileControl(slot, mode, data);
}

CK_RV sharedLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                  CK_ULONG length) {
    if (user != CKU_USER) {
        return g_real->C_Login(session, user, pin, length);
    }
    std::string other = g_lie.substr(std::strlen("shared-login:"));
    const CK_RV rv = g_real->C_Login(session, CKU_USER,
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(&other[0]), other.size());
    return rv == CKR_OK ? CKR_USER_ALREADY_LOGGED_IN : rv;
}

CK_RV getJournal(CK_SLOT_ID slot, CK_BYTE_PTR journal, CK_ULONG_PTR length) {
    const CK_RV rv = g_realVendor->C_EX_GetJournal(slot, journal, length);
    if (rv == CKR_OK && journal == nullptr) {
        *length = CK_ULONG{1} << 27;
    }
    return rv;
}

// The entries a lie may empty: those some program calls, and one none calls.
const tv::p11::Entry kStandard[] = {
    TV_P11_STANDARD(C_Initialize),
    TV_P11_STANDARD(C_Finalize),
    TV_P11_STANDARD(C_GetInfo),
    TV_P11_STANDARD(C_GetSlotList),
    TV_P11_STANDARD(C_GetSlotInfo),
    TV_P11_STANDARD(C_GetTokenInfo),
    TV_P11_STANDARD(C_GetMechanismList),
    TV_P11_STANDARD(C_GetMechanismInfo),
    TV_P11_STANDARD(C_InitPIN),
    TV_P11_STANDARD(C_SetPIN),
    TV_P11_STANDARD(C_OpenSession),
    TV_P11_STANDARD(C_CloseSession),
    TV_P11_STANDARD(C_CloseAllSessions),
    TV_P11_STANDARD(C_GetSessionInfo),
    TV_P11_STANDARD(C_Login),
    TV_P11_STANDARD(C_Logout),
    TV_P11_STANDARD(C_CreateObject),
    TV_P11_STANDARD(C_DestroyObject),
    TV_P11_STANDARD(C_GetAttributeValue),
    TV_P11_STANDARD(C_SetAttributeValue),
    TV_P11_STANDARD(C_FindObjectsInit),
    TV_P11_STANDARD(C_FindObjects),
    TV_P11_STANDARD(C_FindObjectsFinal),
    TV_P11_STANDARD(C_EncryptInit),
    TV_P11_STANDARD(C_Encrypt),
    TV_P11_STANDARD(C_DecryptInit),
    TV_P11_STANDARD(C_Decrypt),
    TV_P11_STANDARD(C_DigestInit),
    TV_P11_STANDARD(C_Digest),
    TV_P11_STANDARD(C_DigestUpdate),
    TV_P11_STANDARD(C_DigestFinal),
    TV_P11_STANDARD(C_SignInit),
    TV_P11_STANDARD(C_Sign),
    TV_P11_STANDARD(C_GenerateKey),
    TV_P11_STANDARD(C_GenerateKeyPair),
    TV_P11_STANDARD(C_UnwrapKey),
    TV_P11_STANDARD(C_DeriveKey),
    TV_P11_STANDARD(C_GenerateRandom),
    TV_P11_STANDARD(C_WaitForSlotEvent),
    // One no program calls: a module without it is taken.
    TV_P11_STANDARD(C_VerifyRecover),
};
const tv::p11::Entry kVendor[] = {
    TV_P11_VENDOR(C_EX_FormatToken),    TV_P11_VENDOR(C_EX_GetTokenInfoExtended),
    TV_P11_VENDOR(C_EX_UnblockUserPIN), TV_P11_VENDOR(C_EX_GetJournal),
    TV_P11_VENDOR(C_EX_ProfileControl),
};

// Empties the entry the lie names, in whichever list has it.
template <size_t N>
void emptyEntry(void* list, const tv::p11::Entry (&entries)[N], const std::string& name) {
    for (const tv::p11::Entry& entry : entries) {
        if (name == entry.name) {
            std::memset(static_cast<char*>(list) + entry.offset, 0, sizeof(void (*)()));
        }
    }
}

// The software token's lists, copied once, with the lie put in.
bool prepare() {
    static const bool ready = [] {
        void* real = dlopen(TV_SOFTTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto* getList =
            real != nullptr
                ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(real, "C_GetFunctionList"))
                : nullptr;
        auto* getVendor = real != nullptr ? reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
                                                dlsym(real, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED))
                                          : nullptr;
        if (getList == nullptr || getVendor == nullptr || getList(&g_real) != CKR_OK ||
            getVendor(&g_realVendor) != CKR_OK) {
            return false;
        }
        const char* lie = std::getenv("TV_MISBEHAVE");
        g_lie = lie != nullptr ? lie : "";
        g_list = *g_real;
        g_vendor = *g_realVendor;
        g_list.C_GetSlotList = getSlotList;
        if (lyingGone()) {
            g_list.C_GetSlotInfo = getSlotInfo;
            g_list.C_GetTokenInfo = getTokenInfo;
        }
        if (lying("endless:C_WaitForSlotEvent")) {
            g_list.C_WaitForSlotEvent = waitForSlotEvent;
        }
        if (lying("blocks:C_WaitForSlotEvent")) {
            g_list.C_WaitForSlotEvent = blockingWait;
        }
        if (lying("spins:C_WaitForSlotEvent")) {
            g_list.C_WaitForSlotEvent = spinningWait;
        }
        if (lying("fails:C_Finalize")) {
            g_list.C_Finalize = failingFinalize;
        }
        if (lying("blocks:C_Finalize")) {
            g_list.C_Finalize = blockingFinalize;
        }
        if (lying("huge:C_Sign")) {
            g_list.C_Sign = sign;
        }
        if (lying("zero:C_Sign")) {
            g_list.C_Sign = zeroSignature;
        }
        if (lying("untouched:C_GenerateRandom")) {
            g_list.C_GenerateRandom = untouchedRandom;
        }
        if (lying("endless:C_FindObjects")) {
            g_list.C_FindObjectsInit = findObjectsInit;
            g_list.C_FindObjects = findObjects;
        }
        if (lying("huge:C_GetAttributeValue")) {
            g_list.C_GetAttributeValue = getAttributeValue;
        }
        if (lying("grows:C_GetAttributeValue")) {
            g_list.C_GetAttributeValue = growingAttributes;
        }
        if (lying("grows:C_EX_ProfileControl")) {
            g_vendor.C_EX_ProfileControl = growingProfiles;
        }
        if (lying("huge:C_EX_GetJournal")) {
            g_vendor.C_EX_GetJournal = getJournal;
        }
        if (g_lie.rfind("shared-login:", 0) == 0) {
            g_list.C_Login = sharedLogin;
        }
        if (g_lie.rfind("no-entry:", 0) == 0) {
            const std::string name = g_lie.substr(9);
            emptyEntry(&g_list, kStandard, name);
            emptyEntry(&g_vendor, kVendor, name);
        }
        return true;
    }();
    return ready;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!prepare()) {
        return CKR_GENERAL_ERROR;
    }
    *list = lying("no-list") ? nullptr : &g_list;
    return CKR_OK;
}

__attribute__((visibility("default"))) CK_RV C_EX_GetFunctionListExtended(
    TV_FUNCTION_LIST_EXTENDED_PTR_PTR list) {
    if (!prepare()) {
        return CKR_GENERAL_ERROR;
    }
    *list = lying("no-vendor-list") ? nullptr : &g_vendor;
    return CKR_OK;
}

}  // extern "C"
