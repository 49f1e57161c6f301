/*
 * Keeps a mutex-guarded queue of callbacks that other threads hand to the thread that built the
 * host, which runs them with processEvents or pumpEvents. ScheduleOnMainThread appends an event
 * and wakes both the condition-variable waiters and an optional wake handler. Shutdown sets a flag
 * that makes later scheduling fail and discards what is still queued. The console sink and the
 * wake handler are copied under the same mutex and called outside it, so neither runs with the
 * lock held.
 */
#include "BrowserHost.h"

#include "Log.h"

namespace FB {

BrowserHost::BrowserHost() : m_mainThread(std::this_thread::get_id()) {}

BrowserHost::~BrowserHost() = default;

// Returns false once shutdown has run, so the caller learns that the event will never run. The
// wake handler is copied under the lock and called after release, since a handler that schedules
// again or replaces itself would otherwise try to take m_mutex while it is held.
bool BrowserHost::ScheduleOnMainThread(std::function<void()> event) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shutDown) {
            return false;
        }
        m_events.push_back(std::move(event));
        wake = m_wake;
    }
    m_eventQueued.notify_all();
    if (wake) {
        wake();
    }
    return true;
}

size_t BrowserHost::processEvents() {
    size_t count = 0;
    // Events are popped one at a time and run with the lock released, so an event may schedule
    // more events; those run in the same loop before it returns, in queue order. The count
    // includes events that threw.
    for (;;) {
        std::function<void()> event;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_events.empty()) {
                return count;
            }
            event = std::move(m_events.front());
            m_events.pop_front();
        }
        ++count;
        // A throwing event is logged and dropped, so one failure does not stop the rest of the
        // queue from draining.
        try {
            if (event) {
                event();
            }
        } catch (const std::exception& e) {
            FBLOG_ERROR("BrowserHost", std::string("browser-thread event failed: ") + e.what());
        } catch (...) {
            FBLOG_ERROR("BrowserHost", "browser-thread event failed");
        }
    }
}

size_t BrowserHost::pumpEvents(std::chrono::milliseconds wait) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits at most `wait` for an event or for shutdown, then drains whatever is queued; with
        // nothing queued it returns 0 after the wait.
        m_eventQueued.wait_for(lock, wait, [this]() { return !m_events.empty() || m_shutDown; });
    }
    return processEvents();
}

void BrowserHost::setWakeHandler(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = std::move(wake);
}

void BrowserHost::warn(const std::string& text) {
    ConsoleSink sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sink = m_console;
    }
    if (sink) {
        sink("warn", text);
    } else {
        FBLOG_WARN("console", text);
    }
}

void BrowserHost::setConsoleSink(ConsoleSink sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_console = std::move(sink);
}

void BrowserHost::shutdown() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutDown = true;
        // The queue is swapped into a local so the lock is held only for the swap; from here on
        // the flag makes ScheduleOnMainThread refuse new events.
        dropped.swap(m_events);
    }
    m_eventQueued.notify_all();
    // Events go out of scope here, outside the lock: they may hold deferreds whose release
    // settles promises.
}

bool BrowserHost::isShutDown() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shutDown;
}

}  // namespace FB
