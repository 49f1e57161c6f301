// FB::BrowserHost: the plug-in's view of the browser. It owns the one browser-thread event queue
// (the thread that created the host runs it) and the page's console. Used by plug-in instances,
// the staged conversions and the native-messaging bridge.
#pragma once

#include "APITypes.h"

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

    // The page's console: "warn" writes a warning there.
    void warn(const std::string& text);
    void setConsoleSink(ConsoleSink sink);

    // The page is going away: queued events are dropped and no new ones are accepted.
    void shutdown();
    bool isShutDown() const;

private:
    const std::thread::id m_mainThread;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_events;
    bool m_shutDown = false;
    ConsoleSink m_console;
};

}  // namespace FB
