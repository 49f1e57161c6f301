// The local proxy's listener: accepts browser connections on 127.0.0.1 and runs each through the
// connection callback on a fiber of its own, all on one server thread driven by the Scheduler.
// Built and stopped by the host program; tests and the proxy benchmark use it the same way.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

class Server {
public:
    using Callback = std::function<void(boost::asio::ip::tcp::socket)>;
    using StopHook = std::function<void()>;

    // stopHook, when given, runs on the server thread once a stop has been requested, after the
    // listener is cancelled: the place to end connections that sit idle.
    explicit Server(Callback callback, StopHook stopHook = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Port for the next start; 0 (the default) lets the system choose.
    void setPort(uint16_t port);
    // Connections served at once; the listener takes no further one until a connection ends.
    // 0 (the default) sizes it from the descriptor limit at start, two descriptors a connection.
    void setMaxConnections(std::size_t count);
    // The bound port; raises system_error when the listener is not open.
    uint16_t port() const;
    // Raises the soft descriptor limit to the hard one, opens, binds 127.0.0.1 and listens,
    // then starts the server thread.
    void start();
    // Ends the accept loop, waits until every connection has finished, closes the listener.
    void stop();

private:
    void run();

    Callback m_callback;
    StopHook m_stopHook;
    uint16_t m_listenPort = 0;
    std::size_t m_maxConnections = 0;
    std::size_t m_connectionCap = 0;
    boost::asio::io_context m_ioContext;
    boost::asio::ip::tcp::acceptor m_acceptor;
    bool m_stopping = false;
    std::thread m_serverThread;
};
