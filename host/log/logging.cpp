// Console sink, filter and forwarding of the host's logging core.
#include "log/logging.h"

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/make_shared.hpp>

#include <iostream>
#include <mutex>

#include "log/event-sink.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

namespace {

using ForwardingSink = sinks::unlocked_sink<EventSink>;

// Serializes setEventLogHandler calls so two of them cannot both remove or both install a sink.
std::mutex g_forwardingMutex;
// The forwarding sink now attached to the core, or empty. It is kept so the next call removes
// exactly this sink.
boost::shared_ptr<ForwardingSink> g_forwarding;

}  // namespace

void initLogging(LogLevel level) noexcept {
    try {
        const auto core = logging::core::get();
        logging::add_common_attributes();
        // Lets the formatter print Severity through LogLevel's operator<<.
        logging::register_simple_formatter_factory<LogLevel, char>("Severity");

        const auto backend = boost::make_shared<sinks::text_ostream_backend>();
        // The null_deleter keeps the shared pointer from deleting std::cerr.
        backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
        backend->auto_flush(true);
        // A message that already ends with a newline gets no second one.
        backend->set_auto_newline_mode(sinks::auto_newline_mode::insert_if_missing);
        const auto sink =
            boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
        sink->set_formatter(logging::parse_formatter("[%TimeStamp%][%Severity%]: %Message%"));
        core->add_sink(sink);

        // Exceptions thrown inside sinks, such as from a forwarding handler, are swallowed here
        // and never reach the logging statement.
        core->set_exception_handler(logging::make_exception_suppressor());
        // This is the core's filter, so it applies to both the console and the forwarding sink.
        // Lower values are more severe: at info, fatal 0 through info 3 pass, while debug 4 and
        // trace 5 are dropped, as is any record without a Severity.
        core->set_filter([level](const logging::attribute_value_set& values) {
            const auto severity = values["Severity"].extract<LogLevel>();
            return severity && static_cast<int32_t>(*severity) <= static_cast<int32_t>(level);
        });
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    } catch (...) {
    }
}

void setEventLogHandler(LogEventHandler handler) {
    const LogEventHandler owned = std::move(handler);
    const std::lock_guard<std::mutex> lock(g_forwardingMutex);
    const auto core = logging::core::get();
    // Removing before adding keeps at most one forwarding sink attached, so a replaced handler
    // gets no further records.
    if (g_forwarding) {
        core->remove_sink(g_forwarding);
        g_forwarding.reset();
    }
    if (owned) {
        auto sink = boost::make_shared<ForwardingSink>(boost::make_shared<EventSink>(owned));
        g_forwarding = sink;
        core->add_sink(sink);
    }
}

void EventSink::consume(const boost::log::record_view& record) {
    using boost::posix_time::ptime;
    const auto values = record.attribute_values();
    const auto level = values["Severity"].extract<LogLevel>();
    const auto message = values["Message"].extract<std::string>();
    const auto stamp = values["TimeStamp"].extract<ptime>();
    // A record lacking a level or time stamp is not forwarded. A missing message is forwarded as
    // empty text.
    if (!level || !stamp) {
        return;
    }
    // TimeStamp is local wall-clock time; the local time of the epoch is taken anew per record
    // so a change of the zone's offset is followed.
    const ptime epochUtc(boost::gregorian::date(1970, 1, 1));
    const ptime epochLocal = boost::date_time::c_local_adjustor<ptime>::utc_to_local(epochUtc);
    // Scaling microseconds by 1000 makes the result a multiple of 1000; a stamp 1.5 s after the
    // local epoch gives 1500000 us, which is 1500000000 ns.
    const int64_t nanoseconds = (*stamp - epochLocal).total_microseconds() * 1000;
    const std::string_view text = message ? std::string_view(*message) : std::string_view();
    // The view points into the record's attribute value and is valid only during this call.
    m_handler(*level, nanoseconds, text);
}
