// The proxy's error answers and redirect addresses.
#include "server-exception.h"

#include <boost/beast/http/field.hpp>
#include <boost/format.hpp>

namespace http = boost::beast::http;

ErrorResponse ServerException::makeResponse(http::status status) const {
    ErrorResponse response(status, 11);
    response.set(http::field::content_length, "0");
    response.reason(m_message);
    response.set(http::field::server, "tvlink/6.1.1");
    return response;
}

ErrorResponse BadRequest::response() const {
    return makeResponse(http::status::bad_request);
}

ErrorResponse BadGateway::response() const {
    ErrorResponse response = makeResponse(http::status::bad_gateway);
    response.keep_alive(false);
    return response;
}

ErrorResponse ProxyError::response() const {
    return makeResponse(http::status::temporary_redirect);
}

std::string redirectLocation(const ProxyError& error, std::string_view loginPage,
                             std::string_view errorPage, std::string_view host,
                             std::string_view portText) {
    if (error.code() == needConnect) {
        return (boost::format("%1%#http://%2%:%3%") % loginPage % host % portText).str();
    }
    const int errorCode = error.code() == noTrustedCertChain ? noTrustedCertChain : 1;
    return (boost::format("%1%?url=http://%2%:%3%&errorCode=%4%") % errorPage % host % portText %
            errorCode)
        .str();
}

void setKeepAlive(ErrorResponse& response, bool keepAlive) {
    response.keep_alive(keepAlive);
}
