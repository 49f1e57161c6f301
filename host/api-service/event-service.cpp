// The event queue and the extension's side of it.
#include "event-service.h"

#include "api-exception.h"

api::EventType::type EventQueue::waitForEvent() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Once exit has been taken, a further call fails at once instead of waiting on the queue.
    if (m_current && m_current->type == api::EventType::exit) {
        throwApiException(api::ErrorCode::general,
                          "One does not simply call waitForEvent after exit");
    }
    // Blocks until a producer pushes; the predicate also covers spurious wakeups.
    m_condition.wait(lock, [this] { return !m_queue.empty(); });
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    // Keeps the log count in step with the queue, so the cap in pushLogEntry counts only entries
    // not yet taken.
    if (m_current->type == api::EventType::logEntry) {
        --m_queuedLogEntries;
    }
    return m_current->type;
}

// Only the event task reads and changes the current event, so the getters take no lock.
const EventQueue::Event& EventQueue::current(api::EventType::type expected) const {
    // Fails before any event is taken, or when the getter does not match the type the last
    // waitForEvent returned.
    if (!m_current || m_current->type != expected) {
        throwApiException(api::ErrorCode::general, "Wrong event type");
    }
    return *m_current;
}

void EventQueue::tokenConnected(std::string& guid) {
    guid = std::get<std::string>(current(api::EventType::tokenConnected).data);
}

void EventQueue::tokenDisconnected(std::string& guid) {
    guid = std::get<std::string>(current(api::EventType::tokenDisconnected).data);
}

void EventQueue::logEntry(api::LogEntry& entry) {
    entry = std::get<api::LogEntry>(current(api::EventType::logEntry).data);
}

void EventQueue::pushLogEntry(LogLevel level, int64_t nanoseconds, std::string_view message) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // At the cap the record is dropped without any error to the caller.
        if (m_queuedLogEntries >= kMaxQueuedLogEntries) {
            return;
        }
        api::LogEntry entry;
        entry.timestamp = nanoseconds;
        const auto number = static_cast<uint32_t>(level);
        // Levels above 5 are clamped, so level 7 is sent as 5.
        entry.level = static_cast<api::LogLevel::type>(number < 5 ? number : 5);
        entry.message.assign(message.data(), message.size());
        m_queue.push_back({api::EventType::logEntry, std::move(entry)});
        ++m_queuedLogEntries;
    }
    // Notified after the lock is released, so the woken event task need not wait for it.
    m_condition.notify_one();
}

void EventQueue::pushExit() {
    push({api::EventType::exit, std::monostate()});
}

void EventQueue::push(Event event) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(event));
    }
    m_condition.notify_one();
}
