#include "PluginFactory.h"

#include "Quorvex.h"

FB::PluginCorePtr PluginFactory::createPlugin(const std::string&) {
    return std::make_shared<Quorvex>();
}

FB::Log::LogLevel PluginFactory::getLogLevel() {
    return FB::Log::LogLevel_Warn;
}
