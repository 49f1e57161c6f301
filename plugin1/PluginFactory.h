// plugin1::PluginFactory: what the framework asks npQuorvex's module for: new plug-in instances
// (plugin1::Quorvex, whatever the MIME type) and its log level (warnings and above).
#pragma once

#include "FactoryBase.h"

namespace plugin1 {

class PluginFactory final : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
    FB::Log::LogLevel getLogLevel() override;
};

}  // namespace plugin1
