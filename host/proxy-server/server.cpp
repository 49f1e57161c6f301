// The proxy's accept loop on its own thread under the fiber scheduler.
#include "server.h"

#include <boost/asio/post.hpp>
#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/mutex.hpp>
#include <boost/fiber/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>

#include "descriptor-limit.h"
#include "log/logger.h"
#include "scheduler.h"
#include "yield.h"

namespace asio = boost::asio;
using asio::ip::tcp;

Server::Server(Callback callback, StopHook stopHook)
    : m_callback(std::move(callback)), m_stopHook(std::move(stopHook)), m_acceptor(m_ioContext) {}

Server::~Server() {
    if (m_serverThread.joinable()) {
        try {
            stop();
        } catch (const std::exception& e) {
            TVLOG(error) << e.what();
        }
    }
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

void Server::setPort(uint16_t port) {
    m_listenPort = port;
}

uint16_t Server::port() const {
    return m_acceptor.local_endpoint().port();
}

void Server::setMaxConnections(std::size_t count) {
    m_maxConnections = count;
}

void Server::start() {
    m_stopping = false;
    // Descriptors kept aside for the listener, the program's own files and the name resolver.
    constexpr std::size_t kReserved = 64;
    const std::size_t descriptors = raiseDescriptorLimit();
    m_connectionCap = m_maxConnections != 0
                          ? m_maxConnections
                          : std::max<std::size_t>(16, (std::max(descriptors, kReserved) - kReserved) / 2);
    m_acceptor.open(tcp::v4());
    m_acceptor.set_option(tcp::acceptor::reuse_address(m_listenPort != 0));
    m_acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), m_listenPort));
    m_acceptor.listen(asio::socket_base::max_listen_connections);
    try {
        m_serverThread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        throw std::system_error(EAGAIN, std::generic_category(), "server thread");
    }
}

void Server::stop() {
    if (m_serverThread.joinable() && m_serverThread.get_id() != std::this_thread::get_id()) {
        asio::post(m_ioContext, [this] {
            m_stopping = true;
            m_acceptor.cancel();
            if (m_stopHook) {
                m_stopHook();
            }
        });
    }
    m_serverThread.join();  // EINVAL when not started, EDEADLK on the server thread itself
    m_acceptor.close();
}

void Server::run() {
    try {
        boost::fibers::use_scheduling_algorithm<Scheduler>(m_ioContext);
        // Connection fibers still running; the thread waits for all of them before it ends.
        std::size_t live = 0;
        boost::fibers::mutex liveMutex;
        boost::fibers::condition_variable allDone;
        boost::fibers::condition_variable oneDone;
        while (!m_stopping) {
            if (live >= m_connectionCap) {
                // At the cap: the next connection waits in the listen backlog until one ends.
                std::unique_lock<boost::fibers::mutex> lock(liveMutex);
                oneDone.wait_for(lock, std::chrono::milliseconds(100),
                                 [this, &live] { return live < m_connectionCap || m_stopping; });
                continue;
            }
            boost::system::error_code ec;
            tcp::socket socket = m_acceptor.async_accept(yield[ec]);
            if (ec == asio::error::operation_aborted || m_stopping) {
                break;
            }
            if (ec) {
                // One failed accept (a full descriptor table, a connection reset before it was
                // taken) must not end the proxy: note it and keep listening after a short pause.
                TVLOG(error) << "accept failed: " << ec.message();
                boost::this_fiber::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            ++live;
            boost::fibers::fiber([this, s = std::move(socket), &live, &liveMutex, &allDone, &oneDone]() mutable {
                try {
                    m_callback(std::move(s));
                } catch (const std::exception& e) {
                    TVLOG(error) << e.what();
                } catch (...) {
                }
                std::lock_guard<boost::fibers::mutex> lock(liveMutex);
                oneDone.notify_one();
                if (--live == 0) {
                    allDone.notify_all();
                }
            }).detach();
        }
        std::unique_lock<boost::fibers::mutex> lock(liveMutex);
        allDone.wait(lock, [&live] { return live == 0; });
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
    }
}
