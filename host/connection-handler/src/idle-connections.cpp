// Registry of idle browser connections.
#include "idle-connections.h"

void IdleConnections::shutdown() {
    m_stopping = true;
    for (ClientStream* stream : m_streams) {
        boost::system::error_code ignored;
        stream->socket().shutdown(boost::asio::socket_base::shutdown_receive, ignored);
    }
}

IdleConnections::Wait::Wait(IdleConnections& all, ClientStream& stream)
    : m_all(all), m_position(all.m_streams.insert(all.m_streams.end(), &stream)) {}

IdleConnections::Wait::~Wait() {
    m_all.m_streams.erase(m_position);
}
