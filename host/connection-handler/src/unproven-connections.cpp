// Registry of connections that have not authenticated yet.
#include "unproven-connections.h"

#include <boost/asio/post.hpp>

bool UnprovenConnections::evictOldest() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_entries.empty()) {
        std::shared_ptr<Entry::Slot> slot = std::move(m_entries.front());
        m_entries.pop_front();
        slot->listed = false;
        // The stream belongs to another thread's I/O context: it is shut down there, and only if
        // its connection still exists by then. Its entry is forgotten on that same thread, so
        // the check needs no lock, and no system call is made under the registry's mutex.
        boost::asio::post(slot->stream->get_executor(), [slot] {
            if (slot->stream != nullptr) {
                boost::system::error_code ignored;
                slot->stream->socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
            }
        });
        return true;
    }
    return false;
}

UnprovenConnections::Entry::Entry(UnprovenConnections& all, ClientStream& stream)
    : m_all(all), m_slot(std::make_shared<Slot>(Slot{&stream, true})) {
    const std::lock_guard<std::mutex> lock(all.m_mutex);
    m_position = all.m_entries.insert(all.m_entries.end(), m_slot);
}

UnprovenConnections::Entry::~Entry() {
    leave();
}

void UnprovenConnections::Entry::leave() {
    const std::lock_guard<std::mutex> lock(m_all.m_mutex);
    if (m_slot->listed) {
        m_all.m_entries.erase(m_position);
        m_slot->listed = false;
    }
    m_slot->stream = nullptr;
}
