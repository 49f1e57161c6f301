// The host's one global severity logger. Everything in tvlink logs through it:
//   BOOST_LOG_SEV(logger::get(), LogLevel::error) << "text";
// Sinks, format, filter and forwarding are set up by the logging set-up of the program.
#pragma once

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <cstdint>
#include <ostream>

enum class LogLevel : int32_t {
    fatal = 0,
    error = 1,
    warning = 2,
    info = 3,
    debug = 4,
    trace = 5,
};

// Writes the level's name; a value outside 0..5 writes nothing.
std::ostream& operator<<(std::ostream& out, LogLevel level);

BOOST_LOG_GLOBAL_LOGGER(logger, boost::log::sources::severity_logger_mt<LogLevel>)

#define TVLOG(level) BOOST_LOG_SEV(::logger::get(), ::LogLevel::level)
