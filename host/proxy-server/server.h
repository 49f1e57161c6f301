// The local proxy's listener: accepts browser connections on 127.0.0.1 and runs each through the
// connection callback on a fiber of its own. The listener's thread and any further I/O threads
// each drive their own I/O context under their own Scheduler; a connection lives on one thread
// from its start to its end, so its handler and relay fibers never run at the same time.
// Built and stopped by the host program; tests and the proxy benchmark use it the same way.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "memory-release.h"

class Server {
public:
    using Callback = std::function<void(boost::asio::ip::tcp::socket)>;
    using StopHook = std::function<void()>;
    using RoomHook = std::function<bool()>;

    // stopHook, when given, runs on the listener's thread once a stop has been requested, after
    // the listener is cancelled: the place to end connections that sit idle (on any thread).
    // roomHook, when given, runs on the listener's thread while the connection cap is reached:
    // it may end a connection that is not worth its slot, and answers whether it did.
    explicit Server(Callback callback, StopHook stopHook = {}, RoomHook roomHook = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Port for the next start; 0 (the default) lets the system choose.
    void setPort(uint16_t port);
    // Connections served at once; the listener takes no further one until a connection ends.
    // 0 (the default) sizes it from the descriptor limit at start, two descriptors a connection.
    void setMaxConnections(std::size_t count);
    // Threads that serve connections; 1 keeps everything, the listener included, on one thread,
    // more give the listener a thread of its own that serves none. 0 (the default) takes half the
    // processors, at most 4. Takes effect at start.
    void setThreads(std::size_t count);
    // The bound port; raises system_error when the listener is not open.
    uint16_t port() const;
    // Raises the soft descriptor limit to the hard one, opens, binds 127.0.0.1 and listens,
    // then starts the server threads.
    void start();
    // Ends the accept loop, waits until every connection has finished, closes the listener.
    void stop();

private:
    // A further I/O thread: connections handed to it by the listener run there.
    struct Worker {
        boost::asio::io_context ioContext;
        std::thread thread;
        std::atomic<bool> stopping{false};
        std::atomic<std::size_t> handedOver{0};     // posted by the listener, not yet started
        std::size_t live = 0;                       // its connections; its own thread only
        boost::asio::steady_timer* idle = nullptr;  // its main fiber's wait; its own thread only
    };

    void run();
    void runWorker(Worker& worker);
    // On the thread that owns ioContext: a fiber for the connection, which the listener counted
    // in m_live when it accepted it; `live` counts the thread's own.
    void launch(boost::asio::ip::tcp::socket socket, std::size_t& live);
    // A connection counted in m_live has ended: any thread.
    void ended();
    void stopWorkers();
    // On the listener's thread at the connection cap: true when a connection may be accepted
    // now (one not worth its slot was ended for it); false after waiting for a change.
    bool makeRoom();

    Callback m_callback;
    StopHook m_stopHook;
    RoomHook m_roomHook;
    uint16_t m_listenPort = 0;
    std::size_t m_maxConnections = 0;
    std::size_t m_connectionCap = 0;
    std::size_t m_threads = 0;
    boost::asio::io_context m_ioContext;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_roomWait;  // the listener at the cap, until a connection ends
    std::atomic<bool> m_roomWanted{false};
    bool m_stopping = false;
    std::thread m_serverThread;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<std::size_t> m_live{0};  // connections of all threads
    MemoryRelease m_memory;
};
