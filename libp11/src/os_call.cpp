// Loading and unloading the PKCS#11 module with both of its function lists.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "libp11-int.h"
#include "tv/pkcs11_function_list.h"

namespace {
// Stamped into each record C_LoadModule returns and checked by C_UnloadModule, so a pointer that
// does not carry it is refused with CKR_ARGUMENTS_BAD instead of being closed and freed.
constexpr uint32_t kModuleTag = 0xD00BED00;
}

// The record behind the pointer callers hold: the tag and the dlopen handle, which stays null when
// the file could not be loaded.
struct pkcs11_module {
    uint32_t tag;
    void* handle;
};

namespace {

// Closes the library only when dlopen gave a handle, then zeroes the whole record, tag included,
// before freeing it.
void releaseModule(pkcs11_module* module) {
    if (module->handle != nullptr) {
        dlclose(module->handle);
    }
    std::memset(module, 0, sizeof *module);
    OPENSSL_free(module);
}

// The lists of a loaded module, or the words of why it gives none.
std::string fetchLists(void* handle, const char* path, CK_FUNCTION_LIST** list,
                       TV_FUNCTION_LIST_EXTENDED** extended) {
    // The two getters are looked up and called in order, and the first failure ends the search
    // with its words, so an empty string means both lists were written.
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (getList == nullptr) {
        return tv::p11::noGetter(path, "C_GetFunctionList");
    }
    CK_RV rv = getList(list);
    if (rv != CKR_OK) {
        return tv::p11::listNotGiven(path, "function list", "C_GetFunctionList", rv);
    }
    auto getExtended = reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
        dlsym(handle, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
    if (getExtended == nullptr) {
        return tv::p11::noGetter(path, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED);
    }
    // Reached only after the standard list was given, so a failure here can leave *list already
    // written while the module is still refused.
    rv = getExtended(extended);
    if (rv != CKR_OK) {
        return tv::p11::listNotGiven(path, "vendor function list",
                                     TV_EXPORT_GET_FUNCTION_LIST_EXTENDED, rv);
    }
    return std::string();
}

}  // namespace

// Sets *why on every path: words on failure, empty on success. The caller gets either a module
// whose two lists were both given, or null.
pkcs11_module* C_LoadModule(const char* path, CK_FUNCTION_LIST** list,
                            TV_FUNCTION_LIST_EXTENDED** extended, std::string* why) {
    if (path == nullptr) {
        *why = "No PKCS#11 module named";
        return nullptr;
    }
    auto* module = static_cast<pkcs11_module*>(pkcs11_malloc(sizeof(pkcs11_module)));
    if (module == nullptr) {
        *why = "No memory for the PKCS#11 module " + std::string(path);
        return nullptr;
    }
    module->tag = kModuleTag;
    // Paths are UTF-8 bytes here, which the file system takes as they are.
    module->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    *why = module->handle != nullptr ? fetchLists(module->handle, path, list, extended)
                                     : tv::p11::notLoaded(path, dlerror());
    // The empty reason is the only sign of success; a dlopen failure and a missing or failing
    // getter all end in releaseModule.
    if (why->empty()) {
        return module;
    }
    releaseModule(module);
    return nullptr;
}

CK_RV C_UnloadModule(pkcs11_module* module) {
    if (module == nullptr || module->tag != kModuleTag) {
        return CKR_ARGUMENTS_BAD;
    }
    releaseModule(module);
    return CKR_OK;
}
