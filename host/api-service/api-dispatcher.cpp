// The two processor tasks and the orderly end of a connection.
#include "api-dispatcher.h"

#include <thrift/transport/TTransportException.h>

#include <exception>
#include <future>

#include "logger.h"

using apache::thrift::TProcessor;
using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// Runs the processor over the channel until its messages end. The channel's end (END_OF_FILE)
// is the normal way out; anything else (a malformed payload) ends the task and is logged at
// once, not when the host shuts down.
std::future<void> startTask(std::shared_ptr<TTransport> transport, TProcessor& processor) {
    return std::async(std::launch::async, [transport, &processor] {
        const auto protocol = std::make_shared<TJSONProtocol>(transport);
        try {
            while (processor.process(protocol, protocol, nullptr)) {
            }
        } catch (const TTransportException& e) {
            if (e.getType() != TTransportException::END_OF_FILE) {
                TVLOG(error) << e.what();
            }
        } catch (const std::exception& e) {
            TVLOG(error) << e.what();
        }
    });
}

void waitFor(std::future<void>& task) {
    try {
        task.get();
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
    } catch (...) {
        TVLOG(error) << "An unknown error ended a service task";
    }
}

}  // namespace

ApiDispatcher::ApiDispatcher(NmConnection& connection,
                             std::shared_ptr<api::ApiServiceIf> apiHandler,
                             std::shared_ptr<EventQueue> eventService)
    : m_transport(connection, true),
      m_apiHandler(std::move(apiHandler)),
      m_eventService(std::move(eventService)),
      m_apiProcessor(m_apiHandler),
      m_eventProcessor(m_eventService) {}

void ApiDispatcher::run() {
    auto apiTask = startTask(m_transport.apiTransport(), m_apiProcessor);
    auto eventTask = startTask(m_transport.eventTransport(), m_eventProcessor);
    std::exception_ptr loopError;
    try {
        m_transport.run();
    } catch (...) {
        loopError = std::current_exception();
    }
    // Queued on every way out of the loop, so an event task waiting for an event always ends.
    m_eventService->pushExit();
    waitFor(apiTask);
    waitFor(eventTask);
    if (loopError) {
        std::rethrow_exception(loopError);
    }
}
