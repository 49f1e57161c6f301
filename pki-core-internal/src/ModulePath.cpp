// The PKCS#11 module's path from the plug-in folder or the setting.
#include "ModulePath.h"

#include <cstdlib>

std::string pkcs11ModulePath(const std::string& pluginDirectory) {
    const char* setting = std::getenv(kPkcs11ModuleVariable);
    if (setting != nullptr && *setting != '\0') {
        return setting[0] == '/' ? std::string(setting) : std::string();
    }
    return pluginDirectory + "/" + kPkcs11ModuleFileName;
}
