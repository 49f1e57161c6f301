#include "fb1/BrowserThread.h"

#include "BrowserHost.h"
#include "script_error.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace FB1 {

const char* const kBrowserGone = "The browser is no longer available";

namespace {

// What the waiting thread and the browser-thread event share.
struct CallState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool dropped = false;
    std::exception_ptr error;
};

// Travels inside the queued event. When the event is destroyed without having run (the host
// shut down and dropped its queue) the waiter is woken with the call marked as dropped.
class Ticket {
public:
    explicit Ticket(std::shared_ptr<CallState> state) : m_state(std::move(state)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { finish(nullptr, true); }

    void finish(std::exception_ptr error, bool dropped) {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            if (m_state->finished) {
                return;
            }
            m_state->finished = true;
            m_state->dropped = dropped;
            m_state->error = std::move(error);
        }
        m_state->done.notify_all();
    }

private:
    std::shared_ptr<CallState> m_state;
};

}  // namespace

void runOnBrowserThread(const FB::BrowserHostPtr& host, const std::function<void()>& work) {
    if (!host || host->isShutDown()) {
        throw FB::script_error(kBrowserGone);
    }
    if (host->isMainThread()) {
        work();
        return;
    }
    auto state = std::make_shared<CallState>();
    auto ticket = std::make_shared<Ticket>(state);
    const bool queued = host->ScheduleOnMainThread([ticket, work]() {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        ticket->finish(std::move(error), false);
    });
    ticket.reset();
    std::unique_lock<std::mutex> lock(state->mutex);
    state->done.wait(lock, [&state]() { return state->finished; });
    if (!queued || state->dropped) {
        throw FB::script_error(kBrowserGone);
    }
    // The waiter takes the only reference: the exception is then freed on this thread, after the
    // handler that reads it, never by the browser thread releasing the shared state.
    if (std::exception_ptr error = std::exchange(state->error, nullptr)) {
        std::rethrow_exception(error);
    }
}

}  // namespace FB1
