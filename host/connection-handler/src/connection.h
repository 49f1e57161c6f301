// One browser connection of the local proxy: the set-up phase that answers requests until one
// yields an upstream TLS stream, then the forwarding loop. Run by ConnectionHandler::operator().
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "idle-connections.h"
#include "proxy-settings.h"
#include "proxy-streams.h"
#include "proxy-target.h"
#include "server-exception.h"
#include "ssl-keeper-interface.h"
#include "unproven-connections.h"

class ResponseHandler;

struct ConnectionContext {
    std::string_view secret;
    std::string loginPage;
    std::string errorPage;
    SslKeeperInterface& keeper;
    const ProxySettings& settings;
    IdleConnections& idle;
    UnprovenConnections& unproven;
};

class Connection {
public:
    Connection(ConnectionContext context, boost::asio::ip::tcp::socket socket);
    void serve();
    // Whether a request of this connection has carried the secret.
    bool authenticated() const { return m_authenticated; }
    // The browser's address and what the connection was doing, for log records.
    const std::string& peer() const { return m_peer; }
    const char* phase() const { return m_phase; }

private:
    // refused: the header cannot be taken (too large, ambiguous body framing); m_refusal holds
    // the reason phrase of the 400 that closes the connection.
    enum class HeaderWait { received, closed, refused };

    void newParser();
    HeaderWait waitRequestHeader();
    void connectUpstream();
    void openUpstream();
    void authenticate();
    [[noreturn]] void handshakeFailed(const boost::system::error_code& ec, long verifyResult);
    void writeAnswer(ErrorResponse answer, bool keepAlive);
    void forward(ResponseHandler& record);
    // The header to send the site for the current request, once the credential is known to be
    // still there (BadGateway when it has gone, BadRequest for a wrong Host field).
    // continueGiven: the proxy has answered the request's 100-continue expectation itself.
    std::string requestToForward(bool keepAlive, bool continueGiven);
    enum class RequestSent {
        whole,
        clientGone,     // the client closed in the middle of its body
        answeredEarly,  // the site answered before the body had all come; the rest is not sent
        malformed,      // the body's framing broke off: the rest cannot be read
    };
    // Sends the current request to the site.
    RequestSent forwardRequest(const std::string& header, ResponseHandler& record);
    RequestSent dropBodyRest();
    [[noreturn]] void siteWriteFailed(const boost::system::error_code& ec);
    // Reads on until the current request's body has begun, where the header waits for it: a
    // chunked body's first chunk line has ended, a body held back for 100 Continue has its first
    // byte (or the client has stopped). False when a first chunk line is longer than
    // kChunkLineLimit.
    bool bodyBegins();
    // The header to send upstream for the current request; BadRequest for a wrong Host field.
    std::string forwardedHeader(bool keepAlive, bool continueGiven) const;
    void lingeringClose();
    // Waits for the first bytes of the next request. Before the connection has authenticated,
    // until the header deadline since acceptance; afterwards for the idle timeout, counted only
    // while no answer is outstanding (the relay bounds the waits for answers).
    std::size_t waitFirstBytes(boost::system::error_code& ec);
    void armIdleTimer(std::chrono::steady_clock::time_point at);
    // The deadline of a refused request's drain.
    std::chrono::steady_clock::time_point drainDeadline() const;
    // Answers a drained request's refusal; false when the connection is to end.
    bool answerAfterDrain(ErrorResponse answer, bool keepAlive);
    void logMalformedRest() const;

    ConnectionContext m_context;
    ClientStream m_client;
    // The wait for the next request while forwarding (see waitFirstBytes).
    boost::asio::steady_timer m_idleTimer;
    std::chrono::steady_clock::time_point m_idleArmedFor =
        std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point m_idleDeadline;
    bool m_idleWaiting = false;
    std::shared_ptr<bool> m_idleAlive = std::make_shared<bool>(true);  // for the timer's handler
    std::string m_peer;
    const char* m_phase = "request header";
    bool m_authenticated = false;
    // Before it, the connection must have presented an authenticated request header.
    std::chrono::steady_clock::time_point m_proofDeadline;
    UnprovenConnections::Entry m_unproven;  // after m_client: leaves before the socket closes
    ResponseHandler* m_record = nullptr;    // while forwarding
    boost::beast::flat_buffer m_buffer{kBufferLimit};
    std::optional<RequestParser> m_parser;
    ProxyTarget m_target;
    std::optional<UpstreamStream> m_upstream;
    std::string m_refusal;
    std::unique_ptr<char[]> m_window;  // request bodies, made for the first one
};
