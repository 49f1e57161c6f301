// Set-up of the host's logging: the console sink on standard error, the level filter, and the
// forwarding of records to a handler (the event service). Called by the program's entry point.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "logger.h"

// Receives every forwarded record: level, time in nanoseconds since the epoch, message text.
// The text view lives only during the call.
using LogEventHandler = std::function<void(LogLevel, int64_t, std::string_view)>;

// Adds the common attributes, the console sink "[%TimeStamp%][%Severity%]: %Message%" on standard
// error and a filter that keeps records at `level` and more severe. A failure is told on standard
// error; whatever was set up stays in force.
void initLogging(LogLevel level) noexcept;

// Replaces the forwarding sink: removes the installed one, then, when `handler` is not empty,
// installs one that calls it. An empty handler only removes.
void setEventLogHandler(LogEventHandler handler);
