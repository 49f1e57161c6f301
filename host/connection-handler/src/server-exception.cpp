// The proxy's error answers and redirect addresses.
#include "server-exception.h"

#include <boost/beast/http/field.hpp>
#include <boost/format.hpp>

#include "tv/hex.h"
#include "tvlink-version.h"

namespace http = boost::beast::http;

// Every exception's answer is built here: a header-only HTTP/1.1 response (Beast writes version
// 1.1 as 11) with Content-Length 0, so the client knows the answer ends with its header, and the
// exception's message as the reason phrase.
ErrorResponse ServerException::makeResponse(http::status status) const {
    ErrorResponse response(status, 11);
    response.set(http::field::content_length, "0");
    response.reason(m_message);
    response.set(http::field::server, kProxyServerField);
    return response;
}

ErrorResponse BadRequest::response() const {
    return makeResponse(http::status::bad_request);
}

ErrorResponse BadGateway::response() const {
    ErrorResponse response = makeResponse(http::status::bad_gateway);
    // A 502 always closes the connection, whatever the request asked for.
    response.keep_alive(false);
    return response;
}

ErrorResponse MisdirectedRequest::response() const {
    return makeResponse(http::status::misdirected_request);
}

ErrorResponse ProxyError::response() const {
    return makeResponse(http::status::temporary_redirect);
}

namespace {

// Percent-encodes what could end or add a parameter of the page's query or fragment ("&", "=",
// "#", "%", "+" and anything outside the printable ASCII range); the other characters of a URL
// stay as they are, so an ordinary target reads as written.
std::string encodeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Cast to unsigned so bytes above 127 are tested and encoded as values from 128 to 255,
        // never as negative chars.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("-._~:/@!$'()*,;[]").find(ch) != std::string_view::npos;
        if (plain) {
            out += ch;
        } else {
            out += '%';
            // Each byte is encoded on its own, so a multi-byte UTF-8 character yields one escape
            // per byte.
            tv::hex::appendByte(out, c, tv::hex::Letters::upper);
        }
    }
    return out;
}

}  // namespace

std::string redirectLocation(const ProxyError& error, std::string_view loginPage,
                             std::string_view errorPage, std::string_view host,
                             std::string_view portText) {
    if (error.code() == needConnect) {
        return (boost::format("%1%#http://%2%:%3%") % loginPage % encodeValue(host) %
                encodeValue(portText))
            .str();
    }
    // Only noTrustedCertChain keeps its code; general, connectionClosed and any other code become
    // 1.
    const int errorCode = error.code() == noTrustedCertChain ? noTrustedCertChain : 1;
    return (boost::format("%1%?url=http://%2%:%3%&errorCode=%4%") % errorPage % encodeValue(host) %
            encodeValue(portText) % errorCode)
        .str();
}

void setKeepAlive(ErrorResponse& response, bool keepAlive) {
    response.keep_alive(keepAlive);
}
