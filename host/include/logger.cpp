// The global logger's storage and the level names.
#include "logger.h"

// Defines the storage behind logger::get() that logger.h declares.
BOOST_LOG_GLOBAL_LOGGER_DEFAULT(logger, boost::log::sources::severity_logger_mt<LogLevel>)

std::ostream& operator<<(std::ostream& out, LogLevel level) {
    static const char* const kNames[] = {"fatal", "error", "warning", "info", "debug", "trace"};
    const auto index = static_cast<uint32_t>(level);
    // Keeps a value outside 0..5 from indexing past the table.
    if (index < sizeof kNames / sizeof kNames[0]) {
        out << kNames[index];
    }
    return out;
}
