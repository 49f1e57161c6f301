// Test sink for the host logger.
#include "support/log-capture.h"

#include "logger.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/make_shared.hpp>

LogCapture::LogCapture() : m_stream(boost::make_shared<std::ostringstream>()) {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(m_stream);
    backend->auto_flush(true);
    m_sink = boost::make_shared<Sink>(backend);
    // "[error] text": tests may check the level a record was written at.
    namespace expr = boost::log::expressions;
    m_sink->set_formatter(expr::stream << "[" << expr::attr<LogLevel>("Severity") << "] "
                                       << expr::smessage);
    boost::log::core::get()->add_sink(m_sink);
}

LogCapture::~LogCapture() {
    boost::log::core::get()->remove_sink(m_sink);
}

std::string LogCapture::text() const {
    auto locked = m_sink->locked_backend();
    return m_stream->str();
}
