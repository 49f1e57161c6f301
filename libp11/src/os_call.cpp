// Loading and unloading the PKCS#11 module with both of its function lists.
#include <dlfcn.h>

#include <cstring>

#include "libp11-int.h"

namespace {
constexpr uint32_t kModuleTag = 0xD00BED00;
}

struct pkcs11_module {
    uint32_t tag;
    void* handle;
};

namespace {
void releaseModule(pkcs11_module* module) {
    if (module->handle != nullptr) {
        dlclose(module->handle);
    }
    std::memset(module, 0, sizeof *module);
    OPENSSL_free(module);
}
}  // namespace

pkcs11_module* C_LoadModule(const char* path, CK_FUNCTION_LIST** list,
                            TV_FUNCTION_LIST_EXTENDED** extended) {
    if (path == nullptr) {
        return nullptr;
    }
    auto* module = static_cast<pkcs11_module*>(pkcs11_malloc(sizeof(pkcs11_module)));
    if (module == nullptr) {
        return nullptr;
    }
    module->tag = kModuleTag;
    // Paths are UTF-8 bytes here, which the file system takes as they are.
    module->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    bool ok = module->handle != nullptr;
    if (ok) {
        auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(module->handle, "C_GetFunctionList"));
        ok = getList != nullptr && getList(list) == CKR_OK;
    }
    if (ok) {
        auto getExtended = reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
            dlsym(module->handle, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
        ok = getExtended != nullptr && getExtended(extended) == CKR_OK;
    }
    if (ok) {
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
