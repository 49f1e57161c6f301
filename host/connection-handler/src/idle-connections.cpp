// Registry of idle browser connections.
#include "idle-connections.h"

namespace {

// Only the descriptor is touched, which is safe from another thread than the stream's own.
void endWait(ClientStream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::socket_base::shutdown_receive, ignored);
}

}  // namespace

void IdleConnections::shutdown() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    for (ClientStream* stream : m_streams) {
        endWait(*stream);
    }
}

IdleConnections::Wait::Wait(IdleConnections& all, ClientStream& stream) : m_all(all) {
    const std::lock_guard<std::mutex> lock(all.m_mutex);
    m_position = all.m_streams.insert(all.m_streams.end(), &stream);
    if (all.m_stopping) {
        endWait(stream);
    }
}

IdleConnections::Wait::~Wait() {
    const std::lock_guard<std::mutex> lock(m_all.m_mutex);
    m_all.m_streams.erase(m_position);
}
