// The event queue as the extension drains it: order, getters, exit, levels and the bound.
#include <gtest/gtest.h>

#include <future>

#include "event-service.h"

namespace {

struct FakeToken {
    std::string m = "Maker", mo = "M2", s = "1234";
    const std::string& manufacturerId() const { return m; }
    const std::string& model() const { return mo; }
    const std::string& serialNumber() const { return s; }
};
enum class FakeState { connected = 0, disconnected = 1 };
struct FakeHelper {
    using Token = FakeToken;
    using TokenState = FakeState;
};
using Events = EventServiceTemplate<FakeHelper>;

// Runs call and returns the additionalInfo of the api::Exception it throws, after checking that
// its code is general. It returns "no failure" when call returns normally, so a missing throw
// shows up as a mismatched string. Any other exception type propagates and fails the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const api::Exception& e) {
        EXPECT_EQ(e.code, api::ErrorCode::general);
        return e.additionalInfo;
    }
    return "no failure";
}

TEST(EventService, ExchangeAsTheExtensionSeesIt) {
    Events events;
    const auto token = std::make_shared<FakeToken>();
    std::string guid;
    // Before any event has been taken, every getter throws with code general and this text.
    EXPECT_EQ(failure([&] { events.tokenConnected(guid); }), "Wrong event type");

    events.pushLogEntry(LogLevel::info, 1234, "first");
    // Only the two named states are expected to queue an event; casting 5 checks that any other
    // value queues nothing and throws nothing.
    events.pushTokenEvent(token, static_cast<FakeState>(5));  // nothing queued
    events.pushTokenEvent(token, FakeState::connected);
    events.pushTokenEvent(token, FakeState::disconnected);
    events.pushExit();
    events.pushLogEntry(LogLevel::error, 1, "after exit");

    // Events come out in push order, with no event for the invalid state.
    EXPECT_EQ(events.waitForEvent(), api::EventType::logEntry);
    // A getter whose type differs from the current event throws even while an event is current.
    EXPECT_EQ(failure([&] { events.tokenConnected(guid); }), "Wrong event type");
    api::LogEntry entry;
    events.logEntry(entry);
    EXPECT_EQ(entry.timestamp, 1234);
    EXPECT_EQ(entry.level, api::LogLevel::info);
    EXPECT_EQ(entry.message, "first");

    EXPECT_EQ(events.waitForEvent(), api::EventType::tokenConnected);
    events.tokenConnected(guid);
    std::string again;
    // The getter can be called again for the same event and gives the same GUID.
    events.tokenConnected(again);
    EXPECT_EQ(guid, makeTokenGuid(*token));
    EXPECT_EQ(again, guid);
    EXPECT_EQ(failure([&] { events.logEntry(entry); }), "Wrong event type");

    EXPECT_EQ(events.waitForEvent(), api::EventType::tokenDisconnected);
    // The disconnect of the same token carries the GUID its connect carried.
    events.tokenDisconnected(again);
    EXPECT_EQ(again, guid);

    EXPECT_EQ(events.waitForEvent(), api::EventType::exit);
    EXPECT_EQ(failure([&] { events.waitForEvent(); }),
              "One does not simply call waitForEvent after exit");
}

TEST(EventService, LevelsAreClampedToTrace) {
    Events events;
    // Levels 0 to 4 map one to one, from fatal to debug; 5, 7 and -1 all come out as trace.
    const std::pair<int, api::LogLevel::type> cases[] = {{0, api::LogLevel::fatal},
                                                         {4, api::LogLevel::debug},
                                                         {5, api::LogLevel::trace},
                                                         {7, api::LogLevel::trace},
                                                         {-1, api::LogLevel::trace}};
    for (const auto& [level, expected] : cases) {
        events.pushLogEntry(static_cast<LogLevel>(level), 0, "");
        ASSERT_EQ(events.waitForEvent(), api::EventType::logEntry);
        api::LogEntry entry;
        events.logEntry(entry);
        EXPECT_EQ(entry.level, expected) << level;
        // An empty message passes through unchanged.
        EXPECT_EQ(entry.message, "");
    }
}

TEST(EventService, PendingWaitReturnsExit) {
    Events events;
    // With launch::async the wait runs on its own thread and blocks on the empty queue; pushExit
    // must wake it.
    auto waiting = std::async(std::launch::async, [&] { return events.waitForEvent(); });
    events.pushExit();
    EXPECT_EQ(waiting.get(), api::EventType::exit);
}

TEST(EventService, LogEntriesAreBoundedButTokenAndExitEventsAreNot) {
    Events events;
    // Pushes five log entries more than the bound, all before the token and exit events.
    for (size_t i = 0; i < EventQueue::kMaxQueuedLogEntries + 5; ++i) {
        events.pushLogEntry(LogLevel::error, int64_t(i), "x");
    }
    events.pushTokenEvent(std::make_shared<FakeToken>(), FakeState::connected);
    events.pushExit();
    size_t logs = 0;
    api::EventType::type type;
    while ((type = events.waitForEvent()) == api::EventType::logEntry) {
        ++logs;
    }
    // Exactly kMaxQueuedLogEntries log entries are delivered. The token and exit events are still
    // queued after a full set of logs, in push order.
    EXPECT_EQ(logs, EventQueue::kMaxQueuedLogEntries);
    EXPECT_EQ(type, api::EventType::tokenConnected);
    EXPECT_EQ(events.waitForEvent(), api::EventType::exit);
}

}  // namespace
