// The proxy's connection handler: shared settings and the entry point of every connection.
#include "connection-handler.h"

#include <openssl/crypto.h>

#include <boost/system/system_error.hpp>

#include "logger.h"
#include "src/connection.h"
#include "src/disconnects.h"
#include "src/idle-connections.h"
#include "src/unproven-connections.h"

ConnectionHandler::ConnectionHandler(std::string_view secret, SslKeeperInterface& keeper,
                                     ProxySettings settings)
    : m_secret(secret),
      m_keeper(keeper),
      m_settings(settings),
      m_idle(std::make_unique<IdleConnections>()),
      m_unproven(std::make_unique<UnprovenConnections>()) {}

ConnectionHandler::~ConnectionHandler() {
    OPENSSL_cleanse(m_secret.data(), m_secret.size());
}

void ConnectionHandler::setPaths(std::string_view loginPage, std::string_view errorPage) {
    const std::lock_guard<std::mutex> lock(m_pagesMutex);
    m_loginPage = loginPage;
    m_errorPage = errorPage;
}

void ConnectionHandler::operator()(boost::asio::ip::tcp::socket socket) {
    std::unique_lock<std::mutex> pagesLock(m_pagesMutex);
    ConnectionContext context{m_secret,   m_loginPage, m_errorPage, m_keeper,
                              m_settings, *m_idle,     *m_unproven};
    pagesLock.unlock();
    Connection connection(std::move(context), std::move(socket));
    try {
        connection.serve();
    } catch (const boost::system::system_error& e) {
        // A browser or site that simply went away is no error of the proxy's, nor is what a peer
        // without the secret sends (anyone on the machine can connect and send anything).
        if (!isOrdinaryDisconnect(e.code()) && connection.authenticated()) {
            throw;
        }
        TVLOG(debug) << connection.peer() << ", " << connection.phase() << ": "
                     << e.code().message();
    }
}

void ConnectionHandler::shutdown() {
    m_idle->shutdown();
}

bool ConnectionHandler::makeRoom() {
    return m_unproven->evictOldest();
}
