// PluginFactory: what the framework asks npTavinelPlugin's module for: new plug-in instances
// (Quorvex, whatever the MIME type) and its log level (warnings and above). Start-up of the
// process-wide core objects joins it when the core exists.
#pragma once

#include "FactoryBase.h"

class PluginFactory final : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
    FB::Log::LogLevel getLogLevel() override;
};
