// The event service behind EventService: a queue of token, log and exit events that the
// extension drains one at a time with waitForEvent and the matching getter. Producers: the token
// manager's signal, the log forwarding and the dispatcher at the end of the run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "EventService.h"
#include "guid.h"
#include "logger.h"

class EventQueue : public api::EventServiceIf {
public:
    // Log events beyond this many queued ones are dropped until the extension catches up; token
    // and exit events are always queued.
    static constexpr size_t kMaxQueuedLogEntries = 10000;

    struct Event {
        api::EventType::type type;
        std::variant<std::monostate, std::string, api::LogEntry> data;
    };

    api::EventType::type waitForEvent() override;
    void tokenConnected(std::string& guid) override;
    void tokenDisconnected(std::string& guid) override;
    void logEntry(api::LogEntry& entry) override;

    // A forwarded log record; levels above trace are sent as trace.
    void pushLogEntry(LogLevel level, int64_t nanoseconds, std::string_view message);
    // The host is ending: a pending or the next waitForEvent returns exit.
    void pushExit();

protected:
    void push(Event event);

private:
    const Event& current(api::EventType::type expected) const;

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Event> m_queue;
    size_t m_queuedLogEntries = 0;
    std::optional<Event> m_current;
};

// The event service over the token types of a helper: Helper::Token (with manufacturerId(),
// model(), serialNumber()) and Helper::TokenState (connected 0, disconnected 1).
template <typename Helper>
class EventServiceTemplate : public EventQueue {
public:
    using Token = typename Helper::Token;
    using TokenState = typename Helper::TokenState;

    // The token manager's signal: connected queues tokenConnected, disconnected
    // tokenDisconnected, any other state nothing.
    void pushTokenEvent(const std::shared_ptr<Token>& token, TokenState state) {
        const auto value = static_cast<int>(state);
        if (value != 0 && value != 1) {
            return;
        }
        // The GUID is computed before the queue's lock is taken: a failing digest changes nothing.
        std::string guid = makeTokenGuid(*token);
        push({value == 0 ? api::EventType::tokenConnected : api::EventType::tokenDisconnected,
              std::move(guid)});
    }
};
