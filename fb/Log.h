// Logging of the plug-in framework layer: levels and methods a plug-in factory offers, and the
// FBLOG_* macros the framework and plug-ins write through. Nothing here logs PINs or keys: callers
// pass only texts that are safe to keep.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace FB {
namespace Log {

enum LogLevel {
    LogLevel_Trace = 0x01,
    LogLevel_Debug = 0x02,
    LogLevel_Info = 0x04,
    LogLevel_Warn = 0x08,
    LogLevel_Error = 0x10,
};

enum LogMethod {
    LogMethod_Console = 0x01,
    LogMethod_File = 0x02,
};

using LogMethodList = std::vector<std::pair<LogMethod, std::string>>;

// Sets where records go and the lowest level written. Until it is called, warnings and errors go
// to standard error.
void initLogging(const LogMethodList& methods, LogLevel level);
void stopLogging();

void write(LogLevel level, const std::string& source, const std::string& message);

}  // namespace Log
}  // namespace FB

#define FBLOG_TRACE(src, msg) ::FB::Log::write(::FB::Log::LogLevel_Trace, (src), (msg))
#define FBLOG_DEBUG(src, msg) ::FB::Log::write(::FB::Log::LogLevel_Debug, (src), (msg))
#define FBLOG_INFO(src, msg) ::FB::Log::write(::FB::Log::LogLevel_Info, (src), (msg))
#define FBLOG_WARN(src, msg) ::FB::Log::write(::FB::Log::LogLevel_Warn, (src), (msg))
#define FBLOG_ERROR(src, msg) ::FB::Log::write(::FB::Log::LogLevel_Error, (src), (msg))
