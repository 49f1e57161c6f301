/*
 * Page requests pass from a reader thread to a consumer through a mutex-guarded queue.
 * readRequests parses each frame and pushes it, then records an end status once reading stops. The
 * consumer blocks in wait and takes everything pending as one Batch. A wake flag and the end
 * status share the same mutex and condition variable with the request list, so any of the three
 * can unblock wait.
 */
#include "request-queue.h"

#include "logger.h"
#include "nm-connection.h"

#include <utility>

void RequestQueue::push(Request request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    // Notifying after the lock scope closes lets the woken thread take the mutex without first
    // waiting for this one to leave it.
    m_ready.notify_one();
}

void RequestQueue::wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A flag, not a count: two wakes before one wait show up as a single woken batch.
        m_woken = true;
    }
    m_ready.notify_one();
}

void RequestQueue::end(int status) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_end = status;
    }
    m_ready.notify_one();
}

RequestQueue::Batch RequestQueue::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers spurious wakeups and notifications sent before the wait began; m_end
    // counts only when nonzero.
    m_ready.wait(lock, [this]() { return !m_requests.empty() || m_woken || m_end; });
    Batch batch;
    // Moves every queued request out in arrival order; the clear then drops the moved-from entries
    // so none is handed out twice.
    batch.requests.assign(std::make_move_iterator(m_requests.begin()),
                          std::make_move_iterator(m_requests.end()));
    m_requests.clear();
    // The wake is reported and reset in one step, but m_end is copied without a reset, so it
    // appears in every later batch.
    batch.woken = std::exchange(m_woken, false);
    batch.end = m_end;
    return batch;
}

void readRequests(NmConnection& connection, RequestQueue& queue) {
    // Stays 1 on every exception path; only read returning nothing reaches status = 0.
    int status = 1;
    try {
        while (const std::optional<nlohmann::json> message = connection.read()) {
            queue.push(parseRequest(*message));
        }
        status = 0;
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own text quotes the input, which may hold a PIN: only the place is told.
        TVLOG(error) << "Ended the page connection: a frame that is not JSON (at byte " << e.byte
                     << ")";
    } catch (const nlohmann::json::exception& e) {
        TVLOG(error) << "Ended the page connection: a frame the JSON reader refused (error " << e.id
                     << ")";
    } catch (const std::exception& e) {
        TVLOG(error) << "Ended the page connection: " << e.what();
    } catch (...) {
        TVLOG(error) << "Ended the page connection: unknown failure";
    }
    // Reached after a clean end and after any caught failure, so the consumer always gets an end
    // call.
    queue.end(status);
}
