// The local proxy's handler of one browser connection: authenticates each request with the proxy
// secret, opens a TLS connection to the target with the context the keeper holds for its host and
// port, forwards the requests and relays the answers in request order. One object per process,
// called by the proxy server on a fiber per accepted connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy-settings.h"
#include "ssl-keeper-interface.h"

class IdleConnections;
class UnprovenConnections;

class ConnectionHandler {
public:
    ConnectionHandler(std::string_view secret, SslKeeperInterface& keeper,
                      ProxySettings settings = {});
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;
    ~ConnectionHandler();

    // The extension's login and error page addresses, copied; connections accepted from now on
    // use them. Call before the proxy's port and secret are handed out.
    void setPaths(std::string_view loginPage, std::string_view errorPage);

    // Serves one accepted connection until it ends. Raises what ends a connection abnormally.
    void operator()(boost::asio::ip::tcp::socket socket);

    // On the server thread, when the proxy stops: no further request is waited for; connections
    // waiting between requests end now, the others once their current exchange is done.
    void shutdown();

    // On the server thread, when every connection slot is taken: ends the oldest connection that
    // has not yet presented an authenticated request. False when there is none.
    bool makeRoom();

private:
    std::string m_secret;
    std::mutex m_pagesMutex;  // setPaths runs on the main thread while the proxy serves
    std::string m_loginPage;
    std::string m_errorPage;
    SslKeeperInterface& m_keeper;
    ProxySettings m_settings;
    std::unique_ptr<IdleConnections> m_idle;
    std::unique_ptr<UnprovenConnections> m_unproven;
};
