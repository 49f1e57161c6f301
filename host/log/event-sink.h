// The forwarding sink backend: hands each log record to a handler as (level, nanoseconds since
// the epoch, message). Installed by setEventLogHandler behind an unlocked frontend.
#pragma once

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

#include "log/logging.h"

class EventSink final
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
public:
    explicit EventSink(LogEventHandler handler) : m_handler(std::move(handler)) {}
    void consume(const boost::log::record_view& record);

private:
    LogEventHandler m_handler;
};
