// FB::BrowserHost: the plug-in's view of the browser. It owns the one browser-thread event queue
// (the thread that created the host runs it) and the page's console. Used by plug-in instances,
// the staged conversions and the native-messaging bridge.
#pragma once

#include "APITypes.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace FB {

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
public:
    using ConsoleSink = std::function<void(const std::string& level, const std::string& text)>;

    BrowserHost();
    virtual ~BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }

    // Queues an event for the browser thread; thread-safe. Returns false after shutdown.
    bool ScheduleOnMainThread(std::function<void()> event);

    // Browser thread: runs queued events in order, including those they queue, until none is
    // left; an exception leaving an event is logged. Returns the number of events run.
    size_t processEvents();

    // Browser thread: waits up to `wait` for an event (or shutdown), then runs what is queued.
    // This is the turn of a browser's event loop for embedders that drive the queue themselves.
    size_t pumpEvents(std::chrono::milliseconds wait);

    // Called on the queuing thread, outside the queue's lock, after each event is queued: tells
    // an embedder's loop that pumpEvents has work. It must not call back into the host's queue.
    void setWakeHandler(std::function<void()> wake);

    // The page's console: "warn" writes a warning there.
    void warn(const std::string& text);
    void setConsoleSink(ConsoleSink sink);

    // The page is going away: queued events are dropped and no new ones are accepted.
    void shutdown();
    bool isShutDown() const;

private:
    const std::thread::id m_mainThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_eventQueued;
    std::deque<std::function<void()>> m_events;
    std::function<void()> m_wake;
    bool m_shutDown = false;
    ConsoleSink m_console;
};

}  // namespace FB
