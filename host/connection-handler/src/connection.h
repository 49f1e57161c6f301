// One browser connection of the local proxy: the set-up phase that answers requests until one
// yields an upstream TLS stream, then the forwarding loop. Run by ConnectionHandler::operator().
#pragma once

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

class ResponseHandler;

struct ConnectionContext {
    std::string_view secret;
    std::string loginPage;
    std::string errorPage;
    SslKeeperInterface& keeper;
    const ProxySettings& settings;
    IdleConnections& idle;
};

class Connection {
public:
    Connection(ConnectionContext context, boost::asio::ip::tcp::socket socket);
    void serve();

private:
    // refused: the header cannot be taken (too large, ambiguous body framing); m_refusal holds
    // the reason phrase of the 400 that closes the connection.
    enum class HeaderWait { received, closed, refused };

    void newParser(bool following);
    HeaderWait waitRequestHeader();
    void connectUpstream();
    void openUpstream();
    void authenticate() const;
    [[noreturn]] void handshakeFailed(const boost::system::error_code& ec, long verifyResult);
    void writeAnswer(ErrorResponse answer, bool keepAlive);
    void forward(ResponseHandler& record);
    // Forwards the current request; false when the client closed in the middle of its body.
    bool forwardRequest(bool keepAlive);
    void rewriteHeader(bool keepAlive);
    void lingeringClose();
    // Answers a drained request's refusal; false when the connection is to end.
    bool answerAfterDrain(ErrorResponse answer, bool keepAlive);

    ConnectionContext m_context;
    ClientStream m_client;
    boost::beast::flat_buffer m_buffer;
    std::optional<RequestParser> m_parser;
    ProxyTarget m_target;
    std::optional<UpstreamStream> m_upstream;
    std::string m_refusal;
    std::unique_ptr<char[]> m_window;  // request bodies, made for the first one
};
