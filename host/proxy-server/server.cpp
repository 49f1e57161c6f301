// The proxy's accept loop on its own thread under the fiber scheduler.
#include "server.h"

#include <boost/asio/post.hpp>
#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/mutex.hpp>
#include <boost/fiber/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "descriptor-limit.h"
#include "fiber-stack.h"
#include "logger.h"
#include "scheduler.h"
#include "yield.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Waits, without busy looping, until `done` holds; cross-thread changes are seen within 50 ms.
template <typename Done>
void pollUntil(Done done) {
    while (!done()) {
        boost::this_fiber::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

Server::Server(Callback callback, StopHook stopHook, RoomHook roomHook)
    : m_callback(std::move(callback)),
      m_stopHook(std::move(stopHook)),
      m_roomHook(std::move(roomHook)),
      m_acceptor(m_ioContext),
      m_roomWait(m_ioContext) {}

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

void Server::setThreads(std::size_t count) {
    m_threads = count;
}

void Server::start() {
    m_stopping = false;
    // Descriptors kept aside for the listener, the program's own files and the name resolver.
    constexpr std::size_t kReserved = 64;
    const std::size_t descriptors = raiseDescriptorLimit();
    m_connectionCap =
        m_maxConnections != 0
            ? m_maxConnections
            : std::max<std::size_t>(16, (std::max(descriptors, kReserved) - kReserved) / 2);
    m_acceptor.open(tcp::v4());
    m_acceptor.set_option(tcp::acceptor::reuse_address(m_listenPort != 0));
    m_acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), m_listenPort));
    m_acceptor.listen(asio::socket_base::max_listen_connections);
    const std::size_t threads =
        m_threads != 0 ? m_threads
                       : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    try {
        m_workers.clear();
        // With more than one serving thread the listener serves none: a storm of connections
        // to accept (or to end for room) never holds up the answers of connections already open,
        // nor do their answers hold up accepting.
        for (std::size_t i = 0; threads > 1 && i < threads; ++i) {
            m_workers.push_back(std::make_unique<Worker>());
            Worker& worker = *m_workers.back();
            // Makes the worker's reactor (its epoll, timer and wake-up descriptors) here, so a
            // worker cannot fail for want of descriptors once connections are handed to it.
            { const asio::steady_timer reactor(worker.ioContext); }
            worker.thread = std::thread([this, &worker] { runWorker(worker); });
        }
        m_serverThread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        stopWorkers();
        throw std::system_error(EAGAIN, std::generic_category(), "server thread");
    } catch (...) {
        // A worker's reactor without descriptors (boost::system::system_error): the workers
        // started so far end before the failure goes on.
        stopWorkers();
        throw;
    }
}

void Server::stop() {
    if (m_serverThread.joinable() && m_serverThread.get_id() != std::this_thread::get_id()) {
        asio::post(m_ioContext, [this] {
            m_stopping = true;
            m_acceptor.cancel();
            m_roomWait.cancel();
            if (m_stopHook) {
                m_stopHook();
            }
        });
    }
    m_serverThread.join();  // EINVAL when not started, EDEADLK on the server thread itself
    stopWorkers();
    m_acceptor.close();
}

void Server::stopWorkers() {
    for (auto& worker : m_workers) {
        worker->stopping = true;
        // Ends the main fiber's wait on the worker's own thread.
        asio::post(worker->ioContext, [w = worker.get()] {
            if (w->idle != nullptr) {
                w->idle->cancel();
            }
        });
    }
    for (auto& worker : m_workers) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    m_workers.clear();
}

void Server::launch(tcp::socket socket, std::size_t& live) {
    ++live;
    m_memory.started(m_live);
    try {
        boost::fibers::fiber(std::allocator_arg, FiberStack(),
                             [this, s = std::move(socket), &live]() mutable {
                                 try {
                                     m_callback(std::move(s));
                                 } catch (const std::exception& e) {
                                     TVLOG(error) << e.what();
                                 } catch (...) {
                                 }
                                 --live;
                                 ended();
                             })
            .detach();
    } catch (const std::exception& e) {
        // No stack for the connection (the socket went with the failed fiber): it ends unserved,
        // and the listener goes on.
        TVLOG(error) << "connection not served: " << e.what();
        --live;
        ended();
    }
}

void Server::ended() {
    m_memory.ended(--m_live);
    if (m_roomWanted.exchange(false)) {
        asio::post(m_ioContext, [this] { m_roomWait.cancel(); });
    }
}

bool Server::makeRoom() {
    // Evictions overlap with the connections they end by at most this many: each evicted one
    // holds a single descriptor until its thread has closed it.
    const std::size_t overlap = std::max<std::size_t>(16, m_connectionCap / 4);
    if (m_roomHook) {
        boost::system::error_code ec;
        m_acceptor.async_wait(tcp::acceptor::wait_read, yield[ec]);
        if (ec || m_stopping) {
            return false;
        }
        if (m_live < m_connectionCap || (m_live < m_connectionCap + overlap && m_roomHook())) {
            return true;
        }
    }
    // Nothing to end for the waiting connection: it stays in the listen backlog until a
    // connection ends, which wakes this wait (a wake-up lost in a race costs at most a second).
    m_roomWanted = true;
    if (m_live < m_connectionCap) {
        m_roomWanted = false;
        return true;
    }
    boost::system::error_code ec;
    m_roomWait.expires_after(std::chrono::seconds(1));
    m_roomWait.async_wait(yield[ec]);
    m_roomWanted = false;
    return false;
}

void Server::runWorker(Worker& worker) {
    try {
        Scheduler::install(worker.ioContext);
        // Connections arrive as handlers posted by the listener's thread (see run); this fiber
        // only keeps the thread alive until the server stops and its connections have ended.
        // It sleeps in the I/O context until the stop cancels its timer.
        asio::steady_timer idle(worker.ioContext, asio::steady_timer::time_point::max());
        worker.idle = &idle;
        while (!worker.stopping) {
            boost::system::error_code ec;
            idle.async_wait(yield[ec]);
        }
        worker.idle = nullptr;
        pollUntil([&worker] { return worker.handedOver == 0 && worker.live == 0; });
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
    }
}

void Server::run() {
    try {
        Scheduler::install(m_ioContext);
        std::size_t live = 0;  // connections on this thread
        std::size_t next = 0;  // round robin over the workers
        while (!m_stopping) {
            if (m_live >= m_connectionCap && !makeRoom()) {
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
            // Counted from here to its end, across the hand-over to a worker.
            ++m_live;
            if (m_workers.empty()) {
                launch(std::move(socket), live);
                continue;
            }
            // The descriptor moves to the worker's own I/O context, on the worker's thread.
            Worker& worker = *m_workers[next++ % m_workers.size()];
            const int fd = socket.release(ec);
            if (ec) {
                TVLOG(error) << "accept failed: " << ec.message();
                ended();
                continue;
            }
            ++worker.handedOver;
            asio::post(worker.ioContext, [this, &worker, fd] {
                --worker.handedOver;
                boost::system::error_code assignError;
                tcp::socket moved(worker.ioContext);
                moved.assign(tcp::v4(), fd, assignError);
                if (assignError) {
                    ::close(fd);
                    TVLOG(error) << "accept failed: " << assignError.message();
                    ended();
                    return;
                }
                launch(std::move(moved), worker.live);
            });
        }
        pollUntil([&live] { return live == 0; });
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
    }
}
