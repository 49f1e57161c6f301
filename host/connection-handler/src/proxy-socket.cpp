// Deadlines of a proxied connection's sockets, checked by one lazily armed watchdog.
#include "proxy-socket.h"

#include <algorithm>

namespace asio = boost::asio;

ProxySocket::ProxySocket(asio::ip::tcp::socket socket)
    : m_state(std::make_shared<State>(std::move(socket))) {}

ProxySocket::ProxySocket(const executor_type& executor)
    : m_state(std::make_shared<State>(asio::ip::tcp::socket(executor))) {}

ProxySocket::~ProxySocket() {
    if (m_state) {
        boost::system::error_code ignored;
        m_state->watchdog.cancel(ignored);
    }
}

ProxySocket::State::State(asio::ip::tcp::socket s)
    : socket(std::move(s)), watchdog(socket.get_executor()) {}

void ProxySocket::expires_at(Clock::time_point deadline) {
    for (Direction* d : {&m_state->read, &m_state->write}) {
        if (!d->pending) {
            d->deadline = deadline;
        }
    }
}

void ProxySocket::read_expires_at(Clock::time_point deadline) {
    m_state->read.deadline = deadline;
    if (m_state->read.pending && deadline != Clock::time_point::max()) {
        m_state->arm(deadline);
    }
}

void ProxySocket::cancel() {
    boost::system::error_code ignored;
    m_state->socket.cancel(ignored);
}

void ProxySocket::close() {
    boost::system::error_code ignored;
    m_state->socket.close(ignored);
    m_state->watchdog.cancel(ignored);
    m_state->armedFor = Clock::time_point::max();
}

bool ProxySocket::State::begin(Direction& direction) {
    direction.timedOut = false;
    if (direction.deadline != Clock::time_point::max()) {
        if (direction.deadline <= Clock::now()) {
            // As an expiry during the operation would: the socket goes.
            boost::system::error_code ignored;
            socket.close(ignored);
            return false;
        }
        arm(direction.deadline);
    }
    direction.pending = true;
    return true;
}

// The watchdog fires no later than the nearest deadline of a waiting operation. Deadlines that
// move further away cost nothing: the watchdog then finds nothing due and waits again.
void ProxySocket::State::arm(Clock::time_point deadline) {
    if (deadline >= armedFor) {
        return;
    }
    armedFor = deadline;
    watchdog.expires_at(deadline);
    // The watchdog's wait holds only a weak reference: a socket that has gone is not kept
    // alive by its timer, and its cancelled wait touches nothing.
    watchdog.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        if (const std::shared_ptr<State> state = weak.lock()) {
            state->onWatchdog(ec);
        }
    });
}

void ProxySocket::State::onWatchdog(const boost::system::error_code& ec) {
    if (ec) {
        return;
    }
    armedFor = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    bool expired = false;
    Clock::time_point next = Clock::time_point::max();
    for (Direction* d : {&read, &write}) {
        if (!d->pending) {
            continue;
        }
        if (d->deadline <= now) {
            d->timedOut = true;
            expired = true;
        } else {
            next = std::min(next, d->deadline);
        }
    }
    if (expired) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (next != Clock::time_point::max()) {
        arm(next);
    }
}
