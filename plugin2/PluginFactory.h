// PluginFactory: what the framework asks npTavinelPlugin's module for: new plug-in instances
// (Quorvex, whatever the MIME type), its logging (a file in the company's log folder when that
// folder exists, warnings and above) and the release of the process-wide core objects when the
// module is de-initialised.
#pragma once

#include "FactoryBase.h"

class PluginFactory final : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
    void globalPluginInitialize() override;
    void globalPluginDeinitialize() override;
    void getLoggingMethods(FB::Log::LogMethodList& methods) override;
    FB::Log::LogLevel getLogLevel() override;
};
