// The native-messaging transport: handshake, the read loop that hands data messages to the two
// channels (0: ApiService, 1: EventService), and the serialised sending of messages.
// Owned by the service dispatcher; its read loop runs on the main thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api-transport.h"
#include "nm-connection.h"

class Transport {
public:
    // Writes the host's handshake and reads the peer's; returns once it is complete.
    // `skipVersionCheck` accepts whatever versions the peer names.
    Transport(NmConnection& connection, bool skipVersionCheck);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Reads and dispatches messages until the peer closes or the input ends. However it ends,
    // both channels are closed afterwards; a framing or message error is thrown on.
    void run();
    // Sends one data message; END_OF_FILE once the host has sent its close message.
    void send(int channel, nlohmann::json payload);
    // Sends the host's close message, at most once.
    void close();

    // loginPage, errorPage of the peer's handshake.
    std::pair<std::string_view, std::string_view> paths() const;
    std::shared_ptr<ApiTransport> apiTransport() const { return m_api; }
    std::shared_ptr<ApiTransport> eventTransport() const { return m_event; }

private:
    void closeChannels();

    std::mutex m_mutex;
    NmConnection& m_connection;
    bool m_closed = false;
    std::shared_ptr<ApiTransport> m_api;
    std::shared_ptr<ApiTransport> m_event;
    std::string m_loginPage;
    std::string m_errorPage;
};
