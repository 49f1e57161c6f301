// Collects the host logger's records while a test runs, so a test can check what was logged.
#pragma once

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/shared_ptr.hpp>

#include <sstream>
#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Every record so far, one line each, as "[level] text".
    std::string text() const;

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    boost::shared_ptr<std::ostringstream> m_stream;
    boost::shared_ptr<Sink> m_sink;
};
