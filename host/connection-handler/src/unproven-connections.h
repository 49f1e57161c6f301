// The browser connections that have not yet presented an authenticated request, oldest first, so
// that the proxy, with every connection slot taken, can end the oldest of them for a new one.
// Connections of every server thread register here; the eviction runs on the listener's thread.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "proxy-streams.h"

class UnprovenConnections {
public:
    // Ends the oldest registered connection (its socket is shut down on its own thread, which
    // ends whatever it waits for) and forgets it. False when none is registered.
    bool evictOldest();

    // Registers a client stream from its acceptance until it authenticates or ends.
    class Entry {
    public:
        Entry(UnprovenConnections& all, ClientStream& stream);
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();
        // The connection has authenticated: it is no longer a candidate.
        void leave();

    private:
        struct Slot {
            // Null once the connection has left; changed and read on the connection's own thread
            // only (the eviction reads it there too).
            ClientStream* stream;
            bool listed;  // still in the registry's list (not evicted, not left); under the mutex
        };
        UnprovenConnections& m_all;
        std::shared_ptr<Slot> m_slot;
        std::list<std::shared_ptr<Slot>>::iterator m_position;
        friend class UnprovenConnections;
    };

private:
    std::mutex m_mutex;
    std::list<std::shared_ptr<Entry::Slot>> m_entries;  // oldest first
};
