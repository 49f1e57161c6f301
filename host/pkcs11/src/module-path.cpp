// Module lookup: the setting, else the executable's own folder; never the loader's search path.
#include "pkcs11/module-path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "host-exception.h"

namespace tavinel {
namespace pkcs11 {

// Swaps the last path part for the module's file name: "/usr/bin/tool" gives
// "/usr/bin/libtvpkcs11onyx.so".
std::string modulePathBeside(const std::string& executable) {
    const std::filesystem::path path(executable);
    if (executable.empty() || !path.is_absolute()) {
        throw RuntimeException(__FILE__, __LINE__,
                               "The program's own path is not usable to find its PKCS#11 module");
    }
    return (path.parent_path() / kModuleFileName).string();
}

std::string modulePath() {
    // An empty setting counts as unset and falls through to the executable's folder.
    if (const char* setting = std::getenv(kModulePathVariable); setting != nullptr && *setting) {
        // A relative setting is refused, not resolved, so the current directory never picks the
        // module.
        if (!std::filesystem::path(setting).is_absolute()) {
            throw RuntimeException(__FILE__, __LINE__,
                                   std::string(kModulePathVariable) + " must be an absolute path");
        }
        return setting;
    }
    std::error_code error;
    // On Linux /proc/self/exe links to the running executable; the error_code overload reports a
    // failure instead of throwing.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw RuntimeException(__FILE__, __LINE__,
                               "Cannot read the program's own path: " + error.message());
    }
    // The link target is checked again for being absolute inside modulePathBeside.
    return modulePathBeside(executable.string());
}

}  // namespace pkcs11
}  // namespace tavinel
