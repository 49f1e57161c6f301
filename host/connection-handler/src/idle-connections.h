// The browser connections that wait for their next request, so a stopping proxy can end them at
// once. Connections of every server thread register here; the stop runs on one of them.
#pragma once

#include <atomic>
#include <list>
#include <mutex>

#include "proxy-streams.h"

class IdleConnections {
public:
    bool stopping() const { return m_stopping; }
    // Marks the proxy as stopping and ends every wait registered now: the client's receiving side
    // is shut, so the wait sees the end of the stream.
    void shutdown();

    // Registers a client stream for the length of one wait; a wait that begins after the stop
    // is ended at once.
    class Wait {
    public:
        Wait(IdleConnections& all, ClientStream& stream);
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        ~Wait();

    private:
        IdleConnections& m_all;
        std::list<ClientStream*>::iterator m_position;
    };

private:
    std::mutex m_mutex;
    std::atomic<bool> m_stopping{false};
    std::list<ClientStream*> m_streams;
};
