// Error codes of connections that simply ended.
#include "disconnects.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Tells whether an error code means the connection simply ended rather than failed: peer closes,
// resets, aborted operations, a truncated TLS stream or an HTTP message cut off mid-way.
bool isOrdinaryDisconnect(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
        ec == asio::error::not_connected || ec == asio::error::shut_down ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::ssl::error::stream_truncated) {
        return true;
    }
    // OpenSSL errors come as packed codes, so only their reason part is compared: data after
    // close_notify or a shut-down session counts as an ordinary end.
    if (ec.category() == asio::error::get_ssl_category()) {
        const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        return reason == SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY ||
               reason == SSL_R_PROTOCOL_IS_SHUTDOWN;
    }
    // Any other code, including other SSL reasons, is a real error.
    return false;
}
