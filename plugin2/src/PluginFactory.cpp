#include "PluginFactory.h"

#include "CryptoSingletons.h"
#include "Quorvex.h"
#include "UserFolders.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

// The user's character classification for the narrow and wide path conversions. A LANG that
// names a locale this system does not have makes std::locale("") throw: the current locale stays.
void useUserCharacterClassification() {
    try {
        std::locale::global(std::locale(std::locale(), std::locale(""), std::locale::ctype));
    } catch (const std::runtime_error&) {
        // Not installed here: keep the classification the process has.
    }
}

std::string logFileName() {
    std::ostringstream name;
    name << static_cast<long long>(std::time(nullptr)) << "_" << std::hex
         << static_cast<long>(::syscall(SYS_gettid)) << ".log";
    return name.str();
}

}  // namespace

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) {
    return std::make_shared<Quorvex>();
}

void PluginFactory::globalPluginInitialize() {}

void PluginFactory::globalPluginDeinitialize() {
    releaseCryptoSingletons();
}

void PluginFactory::getLoggingMethods(FB::Log::LogMethodList& methods) {
    useUserCharacterClassification();
    const std::string folder = getLogFolder();
    // File logging is on exactly when the folder is there already; it is never made here.
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
    }
    const std::string path = folder + "/" + logFileName();
    std::fprintf(stderr, "logging to %s\n", path.c_str());
    methods.emplace_back(FB::Log::LogMethod_File, path);
}

FB::Log::LogLevel PluginFactory::getLogLevel() {
    return FB::Log::LogLevel_Warn;
}
