// The one check of a PKCS#11 module's function lists, made where a list enters a program: the
// token access library's loader (for the plug-ins, tvgost and tvgost-token), tvengine's standalone
// loader and its session objects, the host's wrapper (for tvlink) and tvplugin-host's probe. No
// list, or an empty entry the program calls, is refused in words that name the module and the
// entry, so that nothing is ever called through a null pointer; the program then calls its own
// copy of the checked lists (takeCopy). Also how every program names a module whose answers it
// refuses (tv/pkcs11_answers.h has the answers' words).
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tv_pkcs11_vendor.h"

namespace tv {
namespace p11 {

// One entry of a function list: its name and where it sits.
struct Entry {
    const char* name;
    size_t offset;
};

#define TV_P11_STANDARD(name) (::tv::p11::Entry{#name, offsetof(CK_FUNCTION_LIST, name)})
#define TV_P11_VENDOR(name) (::tv::p11::Entry{#name, offsetof(TV_FUNCTION_LIST_EXTENDED, name)})

// A fixed set of entries a program calls.
class Entries {
public:
    template <size_t N>
    constexpr Entries(const Entry (&entries)[N]) : m_first(entries), m_count(N) {}
    const Entry* begin() const { return m_first; }
    const Entry* end() const { return m_first + m_count; }

private:
    const Entry* m_first;
    size_t m_count;
};

// The entries of the standard list that tvengine calls on a session, hosted or its own: key
// objects, dealers, digests, random bytes, the key search and login.
inline Entries engineSessionEntries() {
    static const Entry entries[] = {
        TV_P11_STANDARD(C_CloseSession),
        TV_P11_STANDARD(C_GetSessionInfo),
        TV_P11_STANDARD(C_Login),
        TV_P11_STANDARD(C_DestroyObject),
        TV_P11_STANDARD(C_GetAttributeValue),
        TV_P11_STANDARD(C_FindObjectsInit),
        TV_P11_STANDARD(C_FindObjects),
        TV_P11_STANDARD(C_FindObjectsFinal),
        TV_P11_STANDARD(C_DecryptInit),
        TV_P11_STANDARD(C_Decrypt),
        TV_P11_STANDARD(C_DigestInit),
        TV_P11_STANDARD(C_Digest),
        TV_P11_STANDARD(C_SignInit),
        TV_P11_STANDARD(C_Sign),
        TV_P11_STANDARD(C_DeriveKey),
        TV_P11_STANDARD(C_GenerateRandom),
    };
    return entries;
}

// What tvengine's standalone mode calls of the module it loads, besides its sessions'.
inline Entries engineModuleEntries() {
    static const Entry entries[] = {
        TV_P11_STANDARD(C_Initialize),  TV_P11_STANDARD(C_Finalize),
        TV_P11_STANDARD(C_GetSlotList), TV_P11_STANDARD(C_GetTokenInfo),
        TV_P11_STANDARD(C_OpenSession),
    };
    return entries;
}

// What the host's wrapper calls of the standard list, besides what tvengine calls on the host's
// sessions (its keys sign there).
inline Entries hostEntries() {
    static const Entry entries[] = {
        TV_P11_STANDARD(C_Initialize),
        TV_P11_STANDARD(C_Finalize),
        TV_P11_STANDARD(C_GetSlotList),
        TV_P11_STANDARD(C_GetSlotInfo),
        TV_P11_STANDARD(C_GetTokenInfo),
        TV_P11_STANDARD(C_WaitForSlotEvent),
        TV_P11_STANDARD(C_OpenSession),
        TV_P11_STANDARD(C_CloseSession),
        TV_P11_STANDARD(C_Login),
        TV_P11_STANDARD(C_GetAttributeValue),
        TV_P11_STANDARD(C_FindObjectsInit),
        TV_P11_STANDARD(C_FindObjects),
        TV_P11_STANDARD(C_FindObjectsFinal),
    };
    return entries;
}

// The two vendor entries the host calls.
inline Entries hostVendorEntries() {
    static const Entry entries[] = {
        TV_P11_VENDOR(C_EX_GetTokenInfoExtended),
        TV_P11_VENDOR(C_EX_ProfileControl),
    };
    return entries;
}

// What the plug-ins' token access library calls of the standard list, with the tvgost engine on
// its sessions.
inline Entries tokenLibraryEntries() {
    static const Entry entries[] = {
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
    };
    return entries;
}

// The vendor entries the token access library calls.
inline Entries tokenLibraryVendorEntries() {
    static const Entry entries[] = {
        TV_P11_VENDOR(C_EX_FormatToken),    TV_P11_VENDOR(C_EX_GetTokenInfoExtended),
        TV_P11_VENDOR(C_EX_UnblockUserPIN), TV_P11_VENDOR(C_EX_GetJournal),
        TV_P11_VENDOR(C_EX_ProfileControl),
    };
    return entries;
}

// The first entry of `needed` that `list` (a CK_FUNCTION_LIST or the vendor's list) leaves empty;
// nullptr when each is there.
inline const char* missingEntry(const void* list, Entries needed) {
    for (const Entry& entry : needed) {
        void (*function)() = nullptr;
        std::memcpy(&function, static_cast<const char*>(list) + entry.offset, sizeof function);
        if (function == nullptr) {
            return entry.name;
        }
    }
    return nullptr;
}

// The file a module was loaded from, as its loader named it, found from an address inside it
// (its function list or one of its entries); empty when no loaded file holds the address.
inline std::string moduleFile(const void* inside) {
    Dl_info info{};
    if (inside != nullptr && dladdr(inside, &info) != 0 && info.dli_fname != nullptr) {
        return info.dli_fname;
    }
    return std::string();
}

// A program calls a module through its own copy of the module's lists, taken once they are
// checked, so that a module that changes its lists afterwards cannot empty an entry the check
// found there. Each copy's module file is noted here until the copy goes, so that refusals name
// the module from the copy as from the module's own list. The notes are per library (each
// library that links this header keeps its own). They outlive every copy: a copy may go in an
// exit handler (OpenSSL's destroys tvengine's) after the static objects are gone.
inline std::map<const void*, std::string>& copiedListFiles(std::unique_lock<std::mutex>& lock) {
    static auto* const mutex = new std::mutex;
    static auto* const files = new std::map<const void*, std::string>;
    lock = std::unique_lock<std::mutex>(*mutex);
    return *files;
}

inline void forgetCopy(const void* copy) {
    std::unique_lock<std::mutex> lock;
    copiedListFiles(lock).erase(copy);
}

inline std::string copiedListFile(const void* copy) {
    std::unique_lock<std::mutex> lock;
    const std::map<const void*, std::string>& files = copiedListFiles(lock);
    const auto found = files.find(copy);
    return found != files.end() ? found->second : std::string();
}

// The same for a list, which a module may also keep outside its file (made at run time): then
// the file of its first entry that is there. `first` is where the entries begin.
template <typename List>
std::string moduleFileOfList(const List* list, size_t first) {
    std::string file = copiedListFile(list);
    if (file.empty()) {
        file = moduleFile(static_cast<const void*>(list));
    }
    for (size_t at = first; list != nullptr && file.empty() && at < sizeof(List);
         at += sizeof(void (*)())) {
        void (*entry)() = nullptr;
        std::memcpy(&entry, reinterpret_cast<const char*>(list) + at, sizeof entry);
        if (entry != nullptr) {
            file = moduleFile(reinterpret_cast<const void*>(entry));
        }
    }
    return file;
}
inline std::string moduleFile(const CK_FUNCTION_LIST* list) {
    return moduleFileOfList(list, offsetof(CK_FUNCTION_LIST, C_Initialize));
}
inline std::string moduleFile(const TV_FUNCTION_LIST_EXTENDED* list) {
    return moduleFileOfList(list, offsetof(TV_FUNCTION_LIST_EXTENDED, reserved0));
}

// Copies a checked `list` into `copy`, the program's from then on, and notes the module's file:
// `file` as its loader named it, else as found from the module's own list. forgetCopy(copy) when
// the copy goes.
template <typename List>
void takeCopy(const List* list, List* copy, const char* file = nullptr) {
    std::string named = file != nullptr ? std::string(file) : moduleFile(list);
    *copy = *list;
    std::unique_lock<std::mutex> lock;
    copiedListFiles(lock)[copy] = std::move(named);
}

// How every program names a module's misbehaviour: "PKCS#11 module FILE: WHAT".
inline std::string moduleFault(const std::string& file, const std::string& what) {
    return "PKCS#11 module " + (file.empty() ? std::string("(unknown file)") : file) + ": " + what;
}

// The words of a list that is not there, and of an empty entry.
inline std::string noFunctionList(const char* getter) {
    return std::string(getter) + " answered CKR_OK with no function list";
}
inline std::string noEntry(const char* entry) {
    return std::string("its function list has no ") + entry;
}

// The words of a file that gives no lists to check, the same in every loader: it does not load
// (the loader's reason: no file, a short one, another machine's), lacks the getter, or the getter
// answers a failure (`kind`: "function list" or "vendor function list").
inline std::string notLoaded(const std::string& file, const char* why) {
    return "Cannot load the PKCS#11 module " + file + ": " +
           (why != nullptr ? why : "unknown reason");
}
inline std::string noGetter(const std::string& file, const char* getter) {
    return "The PKCS#11 module " + file + " has no " + getter;
}
inline std::string listNotGiven(const std::string& file, const char* kind, const char* getter,
                                CK_RV rv) {
    char code[24];
    std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(rv));
    return "The PKCS#11 module " + file + " gives no " + kind + ": " + getter + " answered " + code;
}

// The words for `list` checked against each set of `needed`, empty when nothing is missing: the
// one check of a standard list where it enters a program. `file` is the module's as its loader
// named it; without it the file is found from the list.
inline std::string functionListFault(const CK_FUNCTION_LIST* list,
                                     std::initializer_list<Entries> needed,
                                     const char* file = nullptr) {
    const auto named = [&] { return file != nullptr ? std::string(file) : moduleFile(list); };
    if (list == nullptr) {
        return moduleFault(named(), noFunctionList("C_GetFunctionList"));
    }
    for (const Entries& entries : needed) {
        if (const char* missing = missingEntry(list, entries)) {
            return moduleFault(named(), noEntry(missing));
        }
    }
    return std::string();
}

// The same for the vendor's list.
inline std::string vendorListFault(const TV_FUNCTION_LIST_EXTENDED* list, Entries needed,
                                   const char* file = nullptr) {
    const auto named = [&] { return file != nullptr ? std::string(file) : moduleFile(list); };
    if (list == nullptr) {
        return moduleFault(named(), noFunctionList(TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
    }
    if (const char* missing = missingEntry(list, needed)) {
        return moduleFault(named(), noEntry(missing));
    }
    return std::string();
}

}  // namespace p11
}  // namespace tv
