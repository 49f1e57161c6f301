// The proxy's own failures as HTTP answers: each exception builds a header-only HTTP/1.1 response
// whose reason phrase is its message. Raised by the target parser and the connection handler.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

using ErrorResponse = boost::beast::http::response<boost::beast::http::empty_body>;

class ServerException : public std::exception {
public:
    explicit ServerException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    virtual ErrorResponse response() const = 0;

protected:
    ErrorResponse makeResponse(boost::beast::http::status status) const;

private:
    std::string m_message;
};

class BadRequest final : public ServerException {
public:
    using ServerException::ServerException;
    ErrorResponse response() const override;
};

// Marks its answer "Connection: close".
class BadGateway final : public ServerException {
public:
    using ServerException::ServerException;
    ErrorResponse response() const override;
};

// A request for another site on a connection bound to one: 421, which invites the client to
// send it again on a connection of its own.
class MisdirectedRequest final : public ServerException {
public:
    using ServerException::ServerException;
    ErrorResponse response() const override;
};

// Proxy error codes shared with the extension.
enum ProxyErrorCode : int32_t {
    general = 0,
    needConnect = 1,
    noTrustedCertChain = 2,
    connectionClosed = 3,
};

// Answered with a 307 redirect into the extension (see redirectLocation).
class ProxyError final : public ServerException {
public:
    ProxyError(int32_t code, std::string message)
        : ServerException(std::move(message)), m_code(code) {}
    int32_t code() const { return m_code; }
    ErrorResponse response() const override;

private:
    int32_t m_code;
};

// The redirect address for a ProxyError: the login page for needConnect, otherwise the error page
// with the target and errorCode 2 (untrusted chain) or 1 (anything else). The target's host and
// port are percent-encoded where they could break out of their parameter.
std::string redirectLocation(const ProxyError& error, std::string_view loginPage,
                             std::string_view errorPage, std::string_view host,
                             std::string_view portText);

// Applies the request's keep-alive to an answer: removes the "close" token, or adds it.
void setKeepAlive(ErrorResponse& response, bool keepAlive);
