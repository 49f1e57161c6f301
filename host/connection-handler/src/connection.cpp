// Serving one browser connection: set-up (authenticate, connect, TLS handshake) and forwarding.
#include "connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <vector>

#include "forwarded-request.h"
#include "logger.h"
#include "openssl/exception.h"
#include "read-window.h"
#include "request-framing.h"
#include "request-rest.h"
#include "response-handler.h"
#include "scope-guard.h"
#include "session-resumption.h"
#include "yield.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kLingerTime(2);
constexpr std::size_t kLingerLimit = 1024 * 1024;

// A tunnel is not offered: a CONNECT request, whatever its target, would reach the site as an
// ordinary request to its root.
void refuseTunnel(const RequestParser::value_type& request) {
    if (request.method() == http::verb::connect) {
        throw BadRequest("CONNECT is not supported");
    }
}

// The browser's Host field must carry a readable port, though the forwarded value comes from the
// target.
void checkHostPort(std::string_view value) {
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos && !parsePortDigits(value.substr(colon + 1))) {
        throw BadRequest("Wrong port value in HTTP header Host field");
    }
}

}  // namespace

Connection::Connection(ConnectionContext context, tcp::socket socket)
    : m_context(std::move(context)),
      m_client(std::move(socket)),
      m_idleTimer(m_client.get_executor()),
      m_proofDeadline(std::chrono::steady_clock::now() + m_context.settings.headerTimeout),
      m_unproven(m_context.unproven, m_client) {
    // Headers and bodies go out as separate writes; Nagle's delay would hold the second one back
    // until the peer's delayed acknowledgement.
    boost::system::error_code ec;
    m_client.socket().set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = m_client.socket().remote_endpoint(ec);
    m_peer = ec ? std::string("unknown peer")
                : peer.address().to_string() + ":" + std::to_string(peer.port());
}

void Connection::serve() {
    connectUpstream();
    if (m_upstream) {
        ResponseHandler record(*m_upstream, m_client, m_context.settings);
        m_record = &record;
        try {
            forward(record);
        } catch (...) {
            m_record = nullptr;
            record.abort();
            throw;
        }
        m_record = nullptr;
    }
    m_phase = "closing";
    lingeringClose();
}

// Closing a socket that still holds unread input makes the system reset the connection and drop
// answers not yet delivered (pipelined requests left unread after a closing answer). So the
// sending side is shut first and the client's remaining input read and dropped, for a short while.
void Connection::lingeringClose() {
    auto& socket = m_client.socket();
    if (!socket.is_open()) {
        return;
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        return;
    }
    m_client.expires_after(
        std::min<std::chrono::steady_clock::duration>(m_context.settings.readTimeout, kLingerTime));
    char scratch[kBodyWindow];
    std::size_t dropped = 0;
    while (!ec && dropped < kLingerLimit) {
        dropped += m_client.async_read_some(asio::buffer(scratch), yield[ec]);
    }
}

void Connection::newParser() {
    m_parser.reset();
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    // Bodies stream through a window of their own and are never held: no length needs a bound.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::size_t Connection::waitFirstBytes(boost::system::error_code& ec) {
    const auto space = m_buffer.prepare(kHeaderLimit);
    const auto idleTimeout = m_context.settings.idleTimeout;
    if (!m_authenticated) {
        m_client.expires_at(
            std::min(std::chrono::steady_clock::now() + idleTimeout, m_proofDeadline));
        return m_client.async_read_some(space, yield[ec]);
    }
    if (m_record == nullptr) {
        m_client.expires_after(idleTimeout);
        return m_client.async_read_some(space, yield[ec]);
    }
    // Forwarding: the stream's own deadline would close the socket under an answer still on its
    // way, so a timer of the connection's ends the wait by shutting the receiving side, and only
    // once no answer is outstanding. The timer is set again only when it would fire too late, so
    // a request costs it nothing.
    m_client.expires_never();
    m_idleDeadline = std::chrono::steady_clock::now() + idleTimeout;
    m_idleWaiting = true;
    armIdleTimer(m_idleDeadline);
    const std::size_t n = m_client.async_read_some(space, yield[ec]);
    m_idleWaiting = false;
    return n;
}

void Connection::armIdleTimer(std::chrono::steady_clock::time_point at) {
    if (at >= m_idleArmedFor) {
        return;
    }
    m_idleArmedFor = at;
    m_idleTimer.expires_at(at);
    // A wait that has completed may still run after the connection has gone: it holds only a
    // weak reference to the connection's token of life.
    m_idleTimer.async_wait(
        [this, alive = std::weak_ptr<bool>(m_idleAlive)](const boost::system::error_code& ec) {
            if (ec || alive.expired()) {
                return;
            }
            m_idleArmedFor = std::chrono::steady_clock::time_point::max();
            if (!m_idleWaiting) {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now < m_idleDeadline) {
                armIdleTimer(m_idleDeadline);
                return;
            }
            if (m_record->answersOutstanding()) {
                m_idleDeadline = now + m_context.settings.idleTimeout;
                armIdleTimer(m_idleDeadline);
                return;
            }
            boost::system::error_code ignored;
            m_client.socket().shutdown(asio::socket_base::shutdown_receive, ignored);
        });
}

std::chrono::steady_clock::time_point Connection::drainDeadline() const {
    const auto deadline = std::chrono::steady_clock::now() + m_context.settings.readTimeout;
    return m_authenticated ? deadline : std::min(deadline, m_proofDeadline);
}

Connection::HeaderWait Connection::waitRequestHeader() {
    if (m_context.idle.stopping()) {
        return HeaderWait::closed;
    }
    m_phase = "request header";
    boost::system::error_code ec;
    if (m_buffer.size() == 0) {
        // Idle until the request's first bytes arrive; only this wait ends when the proxy stops.
        IdleConnections::Wait idle(m_context.idle, m_client);
        const std::size_t n = waitFirstBytes(ec);
        m_buffer.commit(n);
        if (ec) {
            if (ec == asio::error::eof || ec == beast::error::timeout ||
                m_context.idle.stopping()) {
                return HeaderWait::closed;
            }
            throw boost::system::system_error(ec);
        }
    }
    // The whole header within one deadline, however slowly it trickles in; before the connection
    // has authenticated, within the deadline counted from its acceptance.
    if (m_authenticated) {
        m_client.expires_after(m_context.settings.headerTimeout);
    } else {
        m_client.expires_at(m_proofDeadline);
    }
    const std::size_t headerSize = readHeader(m_client, m_buffer, *m_parser, ec);
    if (ec == http::error::header_limit || (!ec && headerSize > kHeaderLimit)) {
        m_refusal = "Request header too large";
        return HeaderWait::refused;
    }
    if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
        m_refusal = "Wrong body framing";
        return HeaderWait::refused;
    }
    if (ec == http::error::bad_method || ec == http::error::bad_target ||
        ec == http::error::bad_version) {
        // Such as a raw space in the target, which leaves the version unreadable.
        m_refusal = "Malformed request line";
        return HeaderWait::refused;
    }
    if (ec == http::error::bad_field || ec == http::error::bad_value ||
        ec == http::error::bad_line_ending || ec == http::error::bad_obs_fold) {
        // Such as a space before the colon, a NUL or bare CR in a value, a line ended by a bare
        // LF, or a Connection field that is no list of tokens.
        m_refusal = "Malformed header field";
        return HeaderWait::refused;
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout) {
        return HeaderWait::closed;
    }
    if (ec) {
        throw boost::system::system_error(ec);
    }
    if (auto fault = framingFault(m_parser->get())) {
        m_refusal = std::move(*fault);
        return HeaderWait::refused;
    }
    return HeaderWait::received;
}

void Connection::writeAnswer(ErrorResponse answer, bool keepAlive) {
    m_phase = "answer";
    setKeepAlive(answer, keepAlive);
    m_client.expires_after(m_context.settings.readTimeout);
    http::async_write(m_client, answer, yield);
}

void Connection::connectUpstream() {
    bool keepAlive = true;
    do {
        newParser();
        const HeaderWait got = waitRequestHeader();
        if (got == HeaderWait::closed) {
            return;
        }
        if (got == HeaderWait::refused) {
            writeAnswer(BadRequest(m_refusal).response(), false);
            return;
        }
        keepAlive = m_parser->get().keep_alive();
        std::optional<ErrorResponse> answer;
        try {
            // The target is read first: a tunnel's (curl's -p, a browser's https through a proxy)
            // is refused as a target without a scheme, one with a scheme as a tunnel.
            m_target = parseUri(toView(m_parser->get().target()));
            refuseTunnel(m_parser->get());
            authenticate();
            openUpstream();
        } catch (const ProxyError& e) {
            answer = e.response();
            answer->set(http::field::location,
                        redirectLocation(e, m_context.loginPage, m_context.errorPage, m_target.host,
                                         m_target.portText));
        } catch (const ServerException& e) {
            answer = e.response();
        }
        if (answer && !answerAfterDrain(std::move(*answer), keepAlive)) {
            return;
        }
    } while (!m_upstream && keepAlive);
}

// The refused request's framing cannot be followed: the answer closes the connection. The browser's
// input, not a fault of the proxy's.
void Connection::logMalformedRest() const {
    TVLOG(debug) << m_peer << ", " << m_phase << ": malformed body framing";
}

bool Connection::answerAfterDrain(ErrorResponse answer, bool keepAlive) {
    m_phase = "refused request body";
    switch (readRequestRest(m_client, m_buffer, *m_parser, drainDeadline(),
                            m_context.settings.maxDrained)) {
        case RequestRest::closed:
            return false;
        case RequestRest::malformed:
            logMalformedRest();
            [[fallthrough]];
        case RequestRest::tooLong:
            writeAnswer(std::move(answer), false);
            return false;
        case RequestRest::read:
            break;
    }
    writeAnswer(std::move(answer), keepAlive);
    return keepAlive;
}

void Connection::authenticate() {
    const auto& request = m_parser->get();
    const auto field = request.find(beast::string_view(kAuthField.data(), kAuthField.size()));
    if (field == request.end()) {
        throw ProxyError(general, "No proxy auth data");
    }
    const auto value = field->value();
    const std::string_view secret = m_context.secret;
    if (value.size() != secret.size() ||
        CRYPTO_memcmp(value.data(), secret.data(), secret.size()) != 0) {
        throw ProxyError(general, "Wrong proxy auth data");
    }
    m_authenticated = true;
    m_unproven.leave();
}

namespace {

// A handshake that failed over the session it offered, refused by the site (an alert, a message
// of its, or the connection ended): a full handshake may succeed. Not after a time-out, nor when
// the connection's own side failed.
bool siteRefusedTheOffer(const boost::system::error_code& ec, const SSL* ssl,
                         const SSL_SESSION* offered) {
    if (!failedOverOfferedSession(ssl, offered)) {
        return false;
    }
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
        return true;
    }
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    return ec.category() == asio::error::get_ssl_category() && ERR_GET_LIB(code) == ERR_LIB_SSL;
}

}  // namespace

void Connection::openUpstream() {
    m_phase = "upstream set-up";
    const auto executor = m_client.get_executor();
    const auto& settings = m_context.settings;
    tcp::resolver resolver(executor);
    const auto endpoints = resolver.async_resolve(m_target.host, m_target.portText, yield);
    const auto connectSite = [&] {
        ProxySocket tcp(executor);
        tcp.expires_after(settings.readTimeout);
        tcp.async_connect(endpoints, yield);
        boost::system::error_code ignored;
        tcp.socket().set_option(tcp::no_delay(true), ignored);
        return tcp;
    };
    ProxySocket tcp = connectSite();

    SslCtxPtr ctx = m_context.keeper.sslCtx(m_target.host, m_target.port);
    if (!ctx) {
        throw ProxyError(needConnect, "");
    }
    // The stream's SSL takes its own reference; the wrapper drops ours when it goes.
    asio::ssl::context context(ctx.release());
    // A site may fail the handshake that offers it the saved session (one that asks for a client
    // certificate without naming its session context, one restarted with other settings but the
    // same ticket keys): the session is forgotten and a full handshake made at once, one only.
    for (bool offer = true;; offer = false) {
        m_upstream.emplace(std::move(tcp), context);
        SSL* ssl = m_upstream->native_handle();
        if (SSL_set_tlsext_host_name(ssl, m_target.host.c_str()) != 1) {
            m_upstream.reset();
            THROW_OPENSSL_EXCEPTION();
        }
        const openssl::SslSessionPtr offered = offer ? offerSavedSession(ssl) : nullptr;
        boost::system::error_code ec;
        beast::get_lowest_layer(*m_upstream).expires_after(settings.readTimeout);
        m_upstream->async_handshake(asio::ssl::stream_base::client, yield[ec]);
        if (!ec) {
            break;
        }
        forgetOfferedSession(ssl, offered.get());
        const bool retry = siteRefusedTheOffer(ec, ssl, offered.get());
        const long verifyResult = SSL_get_verify_result(ssl);
        m_upstream.reset();
        if (!retry) {
            handshakeFailed(ec, verifyResult);
        }
        TVLOG(debug) << m_peer << ": " << m_target.host << ":" << m_target.port
                     << " refused the session offered (" << ec.message()
                     << "); a full handshake follows";
        tcp = connectSite();
    }
    beast::get_lowest_layer(*m_upstream).expires_never();
}

void Connection::handshakeFailed(const boost::system::error_code& ec, long verifyResult) {
    if (ec.category() != asio::error::get_ssl_category()) {
        // The site ended the connection (or stalled) in the middle of the handshake: its fault,
        // and the browser is told on the error page rather than left with an empty reply.
        const std::string text = (boost::format("handshake failed: %1%") % ec.message()).str();
        TVLOG(warning) << m_peer << ": " << m_target.host << ":" << m_target.port << ": " << text;
        throw ProxyError(general, text);
    }
    switch (verifyResult) {
        case X509_V_OK: {
            const std::string text = (boost::format("handshake failed: %1%") % ec.message()).str();
            TVLOG(error) << text;
            throw ProxyError(general, text);
        }
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            throw ProxyError(noTrustedCertChain, "");
        default: {
            const std::string text = X509_verify_cert_error_string(verifyResult);
            TVLOG(error) << text;
            throw ProxyError(general, text);
        }
    }
}

void Connection::forward(ResponseHandler& record) {
    for (;;) {
        const auto& request = m_parser->get();
        const bool keepAlive = request.keep_alive();
        const bool head = request.method() == http::verb::head;
        const auto seq = record.queueRequest(keepAlive, head);
        if (!seq) {
            return;
        }
        if (record.outstanding() > m_context.settings.maxPipelined) {
            record.postAnswer(*seq, BadRequest("Too many pipelined requests").response(), false);
            return;
        }
        // A client that holds its body back for a 100 Continue gets it from the proxy, and the
        // request goes to the site, without the expectation, once the body has begun: the site
        // cannot answer while the client still holds the body back, and a client given a final
        // answer then might send its next request (the secret with it) where the body was due.
        const bool continueGiven =
            continueFromProxy(request, m_parser->is_done(), m_buffer.size() > 0);
        if (continueGiven) {
            record.giveContinue(*seq);
        }
        if (!bodyBegins()) {
            // The body could not be relayed to its end: refused while the site has seen nothing.
            record.postAnswer(*seq, BadRequest("Chunk line too long").response(), false);
            return;
        }
        std::optional<ErrorResponse> answer;
        try {
            const std::string header = requestToForward(keepAlive, continueGiven);
            if (!record.awaitTurn(*seq, !m_parser->is_done())) {
                return;  // the connection ends; the browser has had what it was owed
            }
            ScopeGuard sending([&record] { record.doneSending(); });
            switch (forwardRequest(header, record)) {
                case RequestSent::whole:
                    break;
                case RequestSent::malformed:
                    // The site has part of a body that cannot be completed: it is dropped, and
                    // the browser gets a 400 in place of its answer.
                    record.refuseBody(*seq, BadRequest("Malformed request body").response());
                    return;
                case RequestSent::clientGone:
                    // The client went away in the middle of the body: the site, waiting for the
                    // rest, will not answer, so nothing is waited for and both sockets go now.
                    record.abort();
                    return;
                case RequestSent::answeredEarly:
                    return;  // the answer, on its way, closes the connection
            }
        } catch (const ServerException& e) {
            answer = e.response();
        }
        if (answer) {
            m_phase = "refused request body";
            const RequestRest rest = readRequestRest(m_client, m_buffer, *m_parser, drainDeadline(),
                                                     m_context.settings.maxDrained);
            if (rest == RequestRest::closed) {
                return;
            }
            if (rest == RequestRest::malformed) {
                logMalformedRest();
            }
            if (!record.postAnswer(*seq, std::move(*answer),
                                   keepAlive && rest == RequestRest::read) ||
                rest != RequestRest::read) {
                return;
            }
        }
        if (!keepAlive) {
            return;
        }
        const ProxyTarget current = m_target;
        newParser();
        const HeaderWait got = waitRequestHeader();
        if (got == HeaderWait::closed) {
            return;
        }
        if (got == HeaderWait::refused) {
            // The stream cannot be resynchronised: answer in order, then close.
            if (const auto refused = record.queueRequest(false, false)) {
                record.postAnswer(*refused, BadRequest(m_refusal).response(), false);
            }
            return;
        }
        try {
            m_target = parseUri(toView(m_parser->get().target()));
            refuseTunnel(m_parser->get());
        } catch (const ServerException& e) {
            if (const auto refused = record.queueRequest(false, false)) {
                record.postAnswer(*refused, e.response(), false);
            }
            return;
        }
        if (m_target.host != current.host || m_target.port != current.port) {
            // The upstream is fixed for the connection: the browser gets its answer in order and
            // may send the request again on a connection of its own.
            TVLOG(debug) << m_peer << ": a request for " << m_target.host << ":" << m_target.port
                         << " on a connection to " << current.host << ":" << current.port;
            if (const auto misdirected = record.queueRequest(false, false)) {
                record.postAnswer(*misdirected,
                                  MisdirectedRequest("Another site on this connection").response(),
                                  false);
            }
            return;
        }
    }
}

std::string Connection::requestToForward(bool keepAlive, bool continueGiven) {
    if (!m_context.keeper.sslCtx(m_target.host, m_target.port)) {
        // The credential went (its token was detached): this connection may not go on with it.
        beast::get_lowest_layer(*m_upstream).close();
        throw BadGateway("Connection closed");
    }
    return forwardedHeader(keepAlive, continueGiven);
}

// The site's connection failed under a request being sent to it (the site closed it in the
// middle of an upload, say): the browser gets a 502.
[[noreturn]] void Connection::siteWriteFailed(const boost::system::error_code& ec) {
    TVLOG(warning) << m_peer << ": the site's connection failed while a request was sent to it ("
                   << ec.message() << "): the browser gets a 502";
    throw BadGateway("Connection closed");
}

// The site has answered before the body's end, and nothing more goes to it. The body's rest is
// read and dropped, as its framing says, until it ends or the client stops: a client that reads
// only once it has sent its body takes the answer then. The answer has closed the connection, so
// what the client sends after the body is dropped as the connection closes.
Connection::RequestSent Connection::dropBodyRest() {
    if (!m_window) {
        m_window.reset(new char[kRelayWindow]);
    }
    boost::system::error_code ec;
    while (!ec && !m_parser->is_done()) {
        m_client.expires_after(m_context.settings.readTimeout);
        readWindow(m_client, m_buffer, *m_parser, m_window.get(), kRelayWindow, ec);
    }
    return RequestSent::answeredEarly;
}

Connection::RequestSent Connection::forwardRequest(const std::string& header,
                                                   ResponseHandler& record) {
    const auto& settings = m_context.settings;
    auto& lowest = beast::get_lowest_layer(*m_upstream);
    m_phase = "request body";

    boost::system::error_code ec;
    lowest.expires_after(settings.readTimeout);
    asio::async_write(*m_upstream, asio::buffer(header), yield[ec]);
    if (record.answeredBeforeBodyEnd()) {
        return dropBodyRest();
    }
    if (ec) {
        siteWriteFailed(ec);
    }
    if (m_parser->is_done()) {
        return RequestSent::whole;
    }
    // The body goes on as it came: in parts of the length it has, or chunked, each window a chunk.
    const bool chunked = m_parser->chunked();
    if (!m_window) {
        m_window.reset(new char[kRelayWindow]);
    }
    char* const window = m_window.get();
    bool ended = false;
    while (!ended) {
        m_client.expires_after(settings.readTimeout);
        const std::size_t got = readWindow(m_client, m_buffer, *m_parser, window, kRelayWindow, ec);
        // Nothing the browser sent after the site's answer goes on: it may be its next request.
        if (record.answeredBeforeBodyEnd()) {
            return dropBodyRest();
        }
        bool trailerDropped = false;
        if (ec && dropRefusedTrailer(m_buffer, ec)) {
            ec = {};
            trailerDropped = true;
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
            return RequestSent::clientGone;
        }
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
            // Framing the parser refuses (a chunk line, a line that does not end): the body
            // cannot be followed to its end.
            TVLOG(warning) << m_peer << ": the request's body is malformed (" << ec.message()
                           << "): the browser gets a 400";
            return RequestSent::malformed;
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
        ended = trailerDropped || m_parser->is_done();
        if (ended) {
            record.bodyRead();
        }
        if (got == 0) {
            continue;
        }
        lowest.expires_after(settings.readTimeout);
        if (chunked) {
            char size[24];
            const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", got);
            const std::array<asio::const_buffer, 3> chunk = {
                asio::buffer(size, static_cast<std::size_t>(sizeLength)), asio::buffer(window, got),
                asio::buffer("\r\n", 2)};
            asio::async_write(*m_upstream, chunk, yield[ec]);
        } else {
            asio::async_write(*m_upstream, asio::buffer(window, got), yield[ec]);
        }
        if (record.answeredBeforeBodyEnd()) {
            return dropBodyRest();
        }
        if (ec) {
            siteWriteFailed(ec);
        }
    }
    if (chunked) {
        // The last chunk; trailers are not passed on.
        lowest.expires_after(settings.readTimeout);
        asio::async_write(*m_upstream, asio::buffer("0\r\n\r\n", 5), yield[ec]);
        if (ec) {
            siteWriteFailed(ec);
        }
    }
    return RequestSent::whole;
}

bool Connection::bodyBegins() {
    if (m_parser->is_done()) {
        return true;
    }
    const bool chunked = m_parser->chunked();
    if (!chunked && !expectsContinue(m_parser->get())) {
        return true;
    }
    boost::system::error_code ec;
    for (;;) {
        const std::string_view buffered(static_cast<const char*>(m_buffer.data().data()),
                                        m_buffer.size());
        if (!chunked && !buffered.empty()) {
            return true;
        }
        const std::size_t end = buffered.find("\r\n");
        if (chunked && (end != std::string_view::npos || buffered.size() > kChunkLineLimit + 1)) {
            return std::min(end, buffered.size()) <= kChunkLineLimit;
        }
        m_client.expires_after(m_context.settings.readTimeout);
        const std::size_t n =
            m_client.async_read_some(m_buffer.prepare(kChunkLineLimit + 2), yield[ec]);
        m_buffer.commit(n);
        if (ec) {
            return true;  // the body's relay meets the end or the failure
        }
    }
}

std::string Connection::forwardedHeader(bool keepAlive, bool continueGiven) const {
    const auto& request = m_parser->get();
    const auto hosts = request.equal_range(http::field::host);
    if (std::distance(hosts.first, hosts.second) != 1) {
        throw BadRequest("There must be exactly one Host field in HTTP header");
    }
    checkHostPort(toView(hosts.first->value()));
    std::string target(m_target.path);
    if (target.empty()) {
        target = request.method() == http::verb::options ? "*" : "/";
    } else if (target.front() == '?') {
        // A query right after the authority: the origin form's path is "/".
        target.insert(0, "/");
    }
    return forwardedRequestHeader(request, target, forwardedHost(m_target), keepAlive,
                                  continueGiven);
}
