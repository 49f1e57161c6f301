/*
 * Creates a new Quorvex for every requested plug-in, whatever type is named, and logs at warning
 * level.
 */
#include "plugin1/PluginFactory.h"

#include "plugin1/Quorvex.h"

namespace plugin1 {

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) {
    return std::make_shared<Quorvex>();
}

FB::Log::LogLevel PluginFactory::getLogLevel() {
    return FB::Log::LogLevel_Warn;
}

}  // namespace plugin1
