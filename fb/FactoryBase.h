// FB::FactoryBase: what the framework asks a plug-in module for: new instances, module set-up and
// tear-down, and its logging wishes. Each plug-in defines FB::getFactoryInstance.
#pragma once

#include "Log.h"
#include "PluginCore.h"

#include <boost/noncopyable.hpp>

#include <memory>
#include <string>

namespace FB {

class FactoryBase : private boost::noncopyable {
public:
    virtual ~FactoryBase();
    virtual PluginCorePtr createPlugin(const std::string& mimetype) = 0;
    virtual void globalPluginInitialize();
    virtual void globalPluginDeinitialize();
    virtual void getLoggingMethods(Log::LogMethodList& methods);
    // The lowest level written; the framework's default is information.
    virtual Log::LogLevel getLogLevel();
};

using FactoryBasePtr = std::shared_ptr<FactoryBase>;

// The plug-in module's one factory; defined by the plug-in.
FactoryBasePtr getFactoryInstance();

// Module start: asks the factory for its logging and sets it up, then initialises the module.
void initializeModule(FactoryBase& factory);
// Module end: de-initialises the module and stops logging.
void deinitializeModule(FactoryBase& factory);

}  // namespace FB
