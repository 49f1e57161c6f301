// Joins the native-messaging transport to the two services: ApiService on channel 0 and
// EventService on channel 1, each processor on a task of its own, while the calling thread
// reads standard input. Built by the program after everything else runs.
#pragma once

#include <thrift/protocol/TJSONProtocol.h>

#include <memory>
#include <string_view>
#include <utility>

#include "ApiService.h"
#include "EventService.h"
#include "event-service.h"
#include "transport.h"

class ApiDispatcher {
public:
    // Performs the handshake on `connection` before anything else; its failures leave here.
    ApiDispatcher(NmConnection& connection, std::shared_ptr<api::ApiServiceIf> apiHandler,
                  std::shared_ptr<EventQueue> eventService);
    ApiDispatcher(const ApiDispatcher&) = delete;
    ApiDispatcher& operator=(const ApiDispatcher&) = delete;

    // loginPage, errorPage of the extension's handshake; valid while the dispatcher lives.
    std::pair<std::string_view, std::string_view> paths() const { return m_transport.paths(); }

    // Serves both channels until the extension goes; then queues the exit event and waits for
    // both tasks. An error of the read loop leaves here after that.
    void run();

private:
    Transport m_transport;
    std::shared_ptr<api::ApiServiceIf> m_apiHandler;
    std::shared_ptr<EventQueue> m_eventService;
    api::ApiServiceProcessorT<apache::thrift::protocol::TJSONProtocol> m_apiProcessor;
    api::EventServiceProcessorT<apache::thrift::protocol::TJSONProtocol> m_eventProcessor;
};
