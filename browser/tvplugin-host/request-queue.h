// RequestQueue: the mailbox between tvplugin-host's reader thread, which reads the page's
// frames, and its browser thread, which serves them. It carries the requests in order, the
// plug-in's wake-ups, and the end of the connection with the program's exit status.
// readRequests is the reader thread's body.
#pragma once

#include "request.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

class NmConnection;

class RequestQueue {
public:
    struct Batch {
        std::vector<Request> requests;
        bool woken = false;
        // Set once the connection has ended: no request follows.
        std::optional<int> end;
    };

    void push(Request request);
    void wake();
    void end(int status);
    // Waits until something is there and takes all of it.
    Batch wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Request> m_requests;
    bool m_woken = false;
    std::optional<int> m_end;
};

// Reads frames until the input ends (status 0) or a frame is refused: a frame over the limit, a
// body cut short, text that is not JSON, or a message that is not a request (status 1, with a
// log line). Each request read is pushed in order.
void readRequests(NmConnection& connection, RequestQueue& queue);
