// A PKCS#11 module for tests that stands in front of the real one (TV_P11_COUNTER_TARGET) and
// counts the digest and signing calls that reach it, so a test can tell whether an operation ran
// on the token. The counts are read through tv_p11_counter_calls(name).
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <p11-kit/pkcs11.h>

#include "tv_pkcs11_vendor.h"

namespace {

// The counters are atomic, so calls arriving on several threads still count each one.
struct Counts {
    std::atomic<unsigned long> digestInit{0};
    std::atomic<unsigned long> digestUpdate{0};
    std::atomic<unsigned long> digest{0};
    std::atomic<unsigned long> digestFinal{0};
    std::atomic<unsigned long> signInit{0};
};

// Shared state: g_target is the handle of the real module, g_real its function list, and g_wrapped
// a copy of that list with five entries replaced.
Counts g_counts;
void* g_target = nullptr;
CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_wrapped;

// Each counted entry adds one to its counter, then passes its arguments to the real module
// unchanged and returns that module's result.
CK_RV countedDigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    ++g_counts.digestInit;
    return g_real->C_DigestInit(session, mechanism);
}

CK_RV countedDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    ++g_counts.digestUpdate;
    return g_real->C_DigestUpdate(session, data, length);
}

CK_RV countedDigest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength) {
    ++g_counts.digest;
    return g_real->C_Digest(session, data, length, out, outLength);
}

CK_RV countedDigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    ++g_counts.digestFinal;
    return g_real->C_DigestFinal(session, out, outLength);
}

CK_RV countedSignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    ++g_counts.signInit;
    return g_real->C_SignInit(session, mechanism, key);
}

// The target loads only once: after g_real is set, every later call returns true at once.
bool loadTarget() {
    if (g_real != nullptr) {
        return true;
    }
    // Without TV_P11_COUNTER_TARGET there is nothing to forward to, and the entry points report
    // CKR_GENERAL_ERROR.
    const char* path = std::getenv("TV_P11_COUNTER_TARGET");
    if (path == nullptr) {
        return false;
    }
    // RTLD_LOCAL keeps the target's symbols out of the global scope, so its exports do not take
    // the place of this module's in later lookups.
    g_target = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (g_target == nullptr) {
        return false;
    }
    // The real entry point is looked up in the target's handle only, never in this module.
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_target, "C_GetFunctionList"));
    if (getList == nullptr || getList(&g_real) != CKR_OK) {
        return false;
    }
    // The whole list is copied, so every function that is not counted, the version included, goes
    // straight to the target.
    g_wrapped = *g_real;
    g_wrapped.C_DigestInit = countedDigestInit;
    g_wrapped.C_DigestUpdate = countedDigestUpdate;
    g_wrapped.C_Digest = countedDigest;
    g_wrapped.C_DigestFinal = countedDigestFinal;
    g_wrapped.C_SignInit = countedSignInit;
    return true;
}

}  // namespace

extern "C" {

// The loader of this module calls this entry point, which hands out the wrapped list instead of
// the real one.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The target is loaded on the first request, not when this module is loaded.
    if (!loadTarget()) {
        return CKR_GENERAL_ERROR;
    }
    *list = &g_wrapped;
    return CKR_OK;
}

// The vendor's extended list comes straight from the target and is not counted.
__attribute__((visibility("default"))) CK_RV C_EX_GetFunctionListExtended(
    TV_FUNCTION_LIST_EXTENDED_PTR_PTR list) {
    if (!loadTarget()) {
        return CKR_GENERAL_ERROR;
    }
    auto get = reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
        dlsym(g_target, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
    // When the target lacks the extended export, the result is CKR_FUNCTION_NOT_SUPPORTED.
    return get != nullptr ? get(list) : CKR_FUNCTION_NOT_SUPPORTED;
}

// Calls so far of "C_DigestInit", "C_DigestUpdate", "C_Digest", "C_DigestFinal" or "C_SignInit".
__attribute__((visibility("default"))) unsigned long tv_p11_counter_calls(const char* name) {
    // The table maps each name to its counter. An unknown name returns 0, the same as a function
    // never called.
    const struct {
        const char* name;
        const std::atomic<unsigned long>* count;
    } table[] = {{"C_DigestInit", &g_counts.digestInit},
                 {"C_DigestUpdate", &g_counts.digestUpdate},
                 {"C_Digest", &g_counts.digest},
                 {"C_DigestFinal", &g_counts.digestFinal},
                 {"C_SignInit", &g_counts.signInit}};
    for (const auto& entry : table) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.count->load();
        }
    }
    return 0;
}

}  // extern "C"
