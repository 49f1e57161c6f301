// Standalone mode's PKCS#11 module.
#include "standalone/module.h"

#include <dlfcn.h>
#include <openssl/err.h>

#include <cstdlib>
#include <string>

#include "hard/token_rand.h"
#include "tv/pkcs11_function_list.h"
#include "util/errors.h"

namespace tveng {
namespace {

// Set by the control command and cleared by engine destroy, both in the thread that drives the
// engine's control API.
void* g_handle = nullptr;
CK_FUNCTION_LIST_PTR g_functions = nullptr;  // &g_copy while a module is loaded
CK_FUNCTION_LIST g_copy;                     // the module's list as it was checked
bool g_initializedByEngine = false;
bool g_finishedAtExit = false;

// OpenSSL destroys the engine from its own exit handler, which runs after the static objects of
// a module loaded later are gone (SoftHSM2 then crashes in C_Finalize). This handler, registered
// once the module is initialised, runs before them: it closes the random source's session and
// finalises the module while it still works, and leaves it loaded for the rest of the exit.
// Registered from this library, it also runs when the library is unloaded: then nothing is left
// to do.
void finishAtExit() {
    if (g_handle == nullptr || g_finishedAtExit) {
        return;
    }
    tokenRandDropSource();
    if (g_initializedByEngine) {
        g_functions->C_Finalize(nullptr);
        g_initializedByEngine = false;
    }
    g_finishedAtExit = true;
}

int raiseCkRv(CK_RV rv) {
    TVENG_ERR(reasonOfCkRv(rv));
    return 0;
}

// Everything of the loaded module but its handle: the function list, checked whole for what the
// engine calls before anything is called through it, and C_Initialize.
int startModule(void* handle, const char* path) {
    auto get = reinterpret_cast<CK_C_GetFunctionList>(tv_eng_dl_sym(handle, "C_GetFunctionList"));
    if (get == nullptr) {
        return 0;
    }
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_RV rv = get(&functions);
    if (rv != CKR_OK) {
        return raiseCkRv(rv);
    }
    const std::string fault = tv::p11::functionListFault(
        functions, {tv::p11::engineModuleEntries(), tv::p11::engineSessionEntries()}, path);
    if (!fault.empty()) {
        TVENG_ERR_DATA(
            functions == nullptr ? could_not_load_library : could_not_find_symbol_in_library,
            fault.c_str());
        return 0;
    }
    tv::p11::takeCopy(functions, &g_copy, path);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    rv = g_copy.C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        tv::p11::forgetCopy(&g_copy);
        return raiseCkRv(rv);
    }
    g_functions = &g_copy;
    g_initializedByEngine = rv == CKR_OK;
    return 1;
}

}  // namespace

// The loader's own words travel with the error (missing file, a folder, a missing symbol).
void* tv_eng_dl_open(const char* path) {
    if (path == nullptr) {
        TVENG_ERR(could_not_load_library);
        return nullptr;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        TVENG_ERR_DATA(could_not_load_library, dlerror());
    }
    return handle;
}

void* tv_eng_dl_sym(void* handle, const char* name) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        TVENG_ERR_DATA(could_not_find_symbol_in_library, dlerror());
    }
    return symbol;
}

int tv_eng_dl_close(void* handle) {
    if (dlclose(handle) != 0) {
        TVENG_ERR(could_not_unload_library);
        return 0;
    }
    return 1;
}

int tv_eng_standalone_set_pkcs11_path(const char* path) {
    if (g_handle != nullptr) {
        TVENG_ERR(value_has_been_already_set);
        return 0;
    }
    // The module receives the PIN: never one the loader would look up, or one of the current
    // folder (an empty path is the program itself).
    if (path != nullptr && path[0] != '/') {
        TVENG_ERR_DATA(could_not_load_library, "not an absolute path");
        return 0;
    }
    void* handle = tv_eng_dl_open(path);
    if (handle == nullptr) {
        return 0;
    }
    if (startModule(handle, path) != 1) {
        tv::p11::forgetCopy(&g_copy);
        g_functions = nullptr;
        g_initializedByEngine = false;
        tv_eng_dl_close(handle);
        return 0;
    }
    g_handle = handle;
    static const bool registered = std::atexit(finishAtExit) == 0;
    (void)registered;
    return 1;
}

CK_FUNCTION_LIST_PTR standaloneFunctions() {
    return g_functions;
}

int standaloneModuleUnload() {
    if (g_handle == nullptr) {
        return 1;
    }
    if (g_initializedByEngine) {
        const CK_RV rv = g_functions->C_Finalize(nullptr);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
            return raiseCkRv(rv);
        }
    }
    tv::p11::forgetCopy(&g_copy);
    g_functions = nullptr;
    g_initializedByEngine = false;
    void* handle = g_handle;
    g_handle = nullptr;
    if (g_finishedAtExit) {
        return 1;  // the process is ending: the module stays loaded
    }
    return tv_eng_dl_close(handle);
}

}  // namespace tveng
