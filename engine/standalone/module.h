// The PKCS#11 module of standalone mode: loaded by path ("pkcs11_path", once), initialised for
// use from several threads, finalised (when the engine initialised it) and unloaded with the
// engine. Used by the standalone control commands and key loaders.
#pragma once

#include <p11-kit/pkcs11.h>

namespace tveng {

// dlopen (RTLD_NOW | RTLD_LOCAL), dlsym and dlclose with the engine's errors
// (could_not_load_library, could_not_find_symbol_in_library, could_not_unload_library).
void* tv_eng_dl_open(const char* path);
void* tv_eng_dl_sym(void* handle, const char* name);
int tv_eng_dl_close(void* handle);

// Loads and initialises the module; value_has_been_already_set when one is loaded. 1 or 0.
int tv_eng_standalone_set_pkcs11_path(const char* path);
// The module's function list, or NULL when none is loaded.
CK_FUNCTION_LIST_PTR standaloneFunctions();
// C_Finalize (when the engine initialised the module) and unload; 1 or 0 (then it stays loaded).
int standaloneModuleUnload();

}  // namespace tveng
