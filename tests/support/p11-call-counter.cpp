// A PKCS#11 module for tests that stands in front of the real one (TV_P11_COUNTER_TARGET): it
// counts every call of the entries the plug-ins' token library calls, in both lists, keeps their
// order, and can make one call fail or run a test's step (a token pulled or swapped) just before
// it reaches the module, so a test can loop over every call an operation makes. The test reaches
// it through the exported tv_p11_counter_* functions (dlopen with RTLD_NOLOAD, dlsym).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "tv_pkcs11_vendor.h"

namespace {

void* g_target = nullptr;
CK_FUNCTION_LIST* g_real = nullptr;
TV_FUNCTION_LIST_EXTENDED* g_realVendor = nullptr;
CK_FUNCTION_LIST g_wrapped;
TV_FUNCTION_LIST_EXTENDED g_wrappedVendor;

// One planned fault: at the call numbered `at` (counted over all entries), `before` runs first,
// then the call answers `rv` unless that is CKR_OK.
struct Fault {
    unsigned long at = 0;
    CK_RV rv = CKR_OK;
    void (*before)(void*) = nullptr;
    void* context = nullptr;
};

struct Calls {
    std::mutex mutex;
    std::map<std::string, unsigned long> byName;
    std::vector<const char*> order;  // order[n - 1]: the name of call n
    Fault fault;
};

Calls g_calls;

// Counts the call; the fault planned for it, if any, is taken out and returned.
Fault count(const char* name) {
    const std::lock_guard<std::mutex> hold(g_calls.mutex);
    ++g_calls.byName[name];
    g_calls.order.push_back(name);
    Fault due;
    if (g_calls.fault.at != 0 && g_calls.fault.at == g_calls.order.size()) {
        due = g_calls.fault;
        g_calls.fault = Fault();
    }
    return due;
}

// A failed step of a multi-part operation ends the operation, as PKCS#11 has every error but a
// short buffer do: the module's own final step, asked without a length, fails and ends it too.
void endOperation(const char* step, CK_SESSION_HANDLE session) {
    const std::string name = step;
    if (name == "C_Digest" || name == "C_DigestUpdate" || name == "C_DigestFinal") {
        g_real->C_DigestFinal(session, nullptr, nullptr);
    } else if (name == "C_Sign") {
        g_real->C_SignFinal(session, nullptr, nullptr);
    } else if (name == "C_Encrypt") {
        g_real->C_EncryptFinal(session, nullptr, nullptr);
    } else if (name == "C_Decrypt") {
        g_real->C_DecryptFinal(session, nullptr, nullptr);
    }
}

template <typename First, typename... Rest>
First firstOf(First first, Rest...) {
    return first;
}

CK_FUNCTION_LIST* realList(CK_FUNCTION_LIST*) {
    return g_real;
}

TV_FUNCTION_LIST_EXTENDED* realList(TV_FUNCTION_LIST_EXTENDED*) {
    return g_realVendor;
}

// The counted stand-in of one entry of either list.
template <auto Entry>
struct Counted;

template <typename List, typename... Args, CK_RV (*List::*Entry)(Args...)>
struct Counted<Entry> {
    static inline const char* name = nullptr;

    static CK_RV call(Args... args) {
        const Fault due = count(name);
        if (due.before != nullptr) {
            due.before(due.context);
        }
        if (due.rv != CKR_OK) {
            if constexpr (sizeof...(Args) > 0) {
                if constexpr (std::is_same_v<decltype(firstOf(args...)), CK_SESSION_HANDLE>) {
                    endOperation(name, firstOf(args...));
                }
            }
            return due.rv;
        }
        return (realList(static_cast<List*>(nullptr))->*Entry)(args...);
    }
};

#define TV_COUNT(list, type, entry)               \
    do {                                          \
        Counted<& type::entry>::name = #entry;    \
        list.entry = Counted<&type::entry>::call; \
    } while (false)

// The entries the token library calls (tv/pkcs11_function_list.h names the same).
void countEntries() {
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_Initialize);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_Finalize);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GetInfo);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GetSlotList);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GetSlotInfo);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GetTokenInfo);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GetMechanismList);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GetMechanismInfo);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_InitPIN);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_SetPIN);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_OpenSession);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_CloseSession);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_CloseAllSessions);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GetSessionInfo);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_Login);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_Logout);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_CreateObject);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_DestroyObject);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GetAttributeValue);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_SetAttributeValue);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_FindObjectsInit);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_FindObjects);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_FindObjectsFinal);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_EncryptInit);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_Encrypt);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_DecryptInit);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_Decrypt);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_DigestInit);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_Digest);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_DigestUpdate);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_DigestFinal);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_SignInit);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_Sign);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GenerateKey);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GenerateKeyPair);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_UnwrapKey);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_DeriveKey);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_GenerateRandom);
    TV_COUNT(g_wrapped, CK_FUNCTION_LIST, C_WaitForSlotEvent);
    TV_COUNT(g_wrappedVendor, TV_FUNCTION_LIST_EXTENDED, C_EX_FormatToken);
    TV_COUNT(g_wrappedVendor, TV_FUNCTION_LIST_EXTENDED, C_EX_GetTokenInfoExtended);
    TV_COUNT(g_wrappedVendor, TV_FUNCTION_LIST_EXTENDED, C_EX_UnblockUserPIN);
    TV_COUNT(g_wrappedVendor, TV_FUNCTION_LIST_EXTENDED, C_EX_GetJournal);
    TV_COUNT(g_wrappedVendor, TV_FUNCTION_LIST_EXTENDED, C_EX_ProfileControl);
}

#undef TV_COUNT

bool loadTarget() {
    static const bool loaded = [] {
        const char* path = std::getenv("TV_P11_COUNTER_TARGET");
        g_target = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (g_target == nullptr) {
            return false;
        }
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_target, "C_GetFunctionList"));
        auto getVendor = reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
            dlsym(g_target, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
        if (getList == nullptr || getList(&g_real) != CKR_OK || g_real == nullptr) {
            return false;
        }
        g_wrapped = *g_real;
        if (getVendor != nullptr && getVendor(&g_realVendor) == CKR_OK && g_realVendor != nullptr) {
            g_wrappedVendor = *g_realVendor;
        }
        countEntries();
        return true;
    }();
    return loaded;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!loadTarget()) {
        return CKR_GENERAL_ERROR;
    }
    *list = &g_wrapped;
    return CKR_OK;
}

__attribute__((visibility("default"))) CK_RV C_EX_GetFunctionListExtended(
    TV_FUNCTION_LIST_EXTENDED_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!loadTarget() || g_realVendor == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    *list = &g_wrappedVendor;
    return CKR_OK;
}

// Calls so far of the named entry ("C_DigestInit"), or of every entry for null.
__attribute__((visibility("default"))) unsigned long tv_p11_counter_calls(const char* name) {
    const std::lock_guard<std::mutex> hold(g_calls.mutex);
    if (name == nullptr) {
        return g_calls.order.size();
    }
    const auto found = g_calls.byName.find(name);
    return found != g_calls.byName.end() ? found->second : 0;
}

// The entry of call number n (from 1, over all entries); null for a call not made yet.
__attribute__((visibility("default"))) const char* tv_p11_counter_call_name(unsigned long n) {
    const std::lock_guard<std::mutex> hold(g_calls.mutex);
    return n >= 1 && n <= g_calls.order.size() ? g_calls.order[n - 1] : nullptr;
}

// Plans one fault at call number n (over all entries, as tv_p11_counter_calls(null) counts):
// `before(context)`, when given, runs just before that call reaches the module, and the call
// answers rv without reaching it unless rv is CKR_OK. n = 0 takes back a fault not yet due.
__attribute__((visibility("default"))) void tv_p11_counter_fault(unsigned long n, CK_RV rv,
                                                                 void (*before)(void*),
                                                                 void* context) {
    const std::lock_guard<std::mutex> hold(g_calls.mutex);
    g_calls.fault = Fault{n, rv, before, context};
}

}  // extern "C"
