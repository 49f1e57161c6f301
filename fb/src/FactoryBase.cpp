/*
 * Default no-op factory hooks plus module start and stop. Logging starts from the factory's
 * methods and level before globalPluginInitialize, and stops after globalPluginDeinitialize, so
 * both hooks can log.
 */
#include "FactoryBase.h"

namespace FB {

FactoryBase::~FactoryBase() = default;

void FactoryBase::globalPluginInitialize() {}

void FactoryBase::globalPluginDeinitialize() {}

void FactoryBase::getLoggingMethods(Log::LogMethodList&) {}

Log::LogLevel FactoryBase::getLogLevel() {
    return Log::LogLevel_Info;
}

void initializeModule(FactoryBase& factory) {
    Log::LogMethodList methods;
    factory.getLoggingMethods(methods);
    Log::initLogging(methods, factory.getLogLevel());
    factory.globalPluginInitialize();
}

void deinitializeModule(FactoryBase& factory) {
    factory.globalPluginDeinitialize();
    Log::stopLogging();
}

}  // namespace FB
