// The upstream response relay and the ordered answer queue of one proxied connection.
#include "response-handler.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/future/packaged_task.hpp>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "disconnects.h"
#include "fiber-stack.h"
#include "hop-by-hop.h"
#include "host-exception.h"
#include "logger.h"
#include "read-window.h"
#include "response-framing.h"
#include "scope-guard.h"
#include "yield.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace {

// How a peer ends a stream without anything being wrong, when no answer is cut by it: a TLS
// stream ended without close_notify cannot be told from a cut.
bool isOrdinaryEnd(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted;
}

// Whether the site ended its stream (not the proxy, cancelling a wait it gave up).
bool siteEnded(const boost::system::error_code& ec) {
    return isOrdinaryEnd(ec) && ec != asio::error::operation_aborted;
}

// Whether the site's connection was reset under the relay.
bool siteReset(const boost::system::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
}

// A body the parser refuses: chunk framing, or a trailer it cannot take (a field over the field
// bound, a section that does not end within the buffer). Not the stream's end.
bool malformedBody(const boost::system::error_code& ec) {
    return ec.category() == make_error_code(http::error::bad_chunk).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// What the cut of an answer is logged as.
const char* cutCause(const boost::system::error_code& ec) {
    if (siteReset(ec)) {
        return "its connection was reset";
    }
    return ec == asio::ssl::error::stream_truncated ? "its TLS stream ended without close_notify"
                                                    : "its connection ended";
}

// A status whose answer has no body whatever its header says.
bool bodilessStatus(unsigned status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// A header with a line folded onto the next (obsolete, and read as one line by the parser) is
// written anew rather than passed on as it came.
bool noFoldedLines(std::string_view header) {
    return header.find("\r\n ") == std::string_view::npos &&
           header.find("\r\n\t") == std::string_view::npos;
}

// Whether the site has closed its end of the connection (end of stream or reset): a TLS shutdown
// would wait for a close_notify that cannot come. Once Boost 1.74's TLS stream has read the end
// of the stream, its shutdown may sit until the read timeout, and the connection with it.
bool siteClosedTransport(asio::ip::tcp::socket& socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

ResponseHandler::ResponseHandler(UpstreamStream& upstream, ClientStream& client,
                                 const ProxySettings& settings)
    : m_upstream(upstream), m_client(client), m_settings(settings), m_queue(std::in_place) {
    boost::fibers::packaged_task<void()> task([this] { relay(); });
    m_relayDone = task.get_future();
    boost::fibers::fiber(std::allocator_arg, FiberStack(), std::move(task)).detach();
}

ResponseHandler::~ResponseHandler() {
    bool drain = false;
    {
        Lock lock(m_mutex);
        m_handlerDone = true;
        drain = !m_aborted && m_queue && !m_queue->empty();
    }
    if (drain &&
        m_relayDone.wait_for(m_settings.readTimeout) == boost::fibers::future_status::ready) {
        drain = false;
    }
    if (m_relayDone.wait_for(std::chrono::seconds(0)) != boost::fibers::future_status::ready) {
        // Ends the relay's wait for a response nobody is waiting for any more.
        closeQueue();
        beast::get_lowest_layer(m_upstream).cancel();
    }
    ScopeGuard waitRelay([this] {
        try {
            m_relayDone.get();
        } catch (const boost::system::system_error& e) {
            if (!isOrdinaryDisconnect(e.code())) {
                throw;
            }
            TVLOG(debug) << e.what();
        }
    });
}

std::optional<uint32_t> ResponseHandler::queueRequest(bool keepAlive, bool head) {
    Lock lock(m_mutex);
    if (!m_queue) {
        return std::nullopt;
    }
    m_queue->push_back(PendingResponse{PendingResponse::Awaiting{keepAlive, head}});
    return m_requestCount++;
}

bool ResponseHandler::awaitTurn(uint32_t seq, bool bodyToCome) {
    Lock lock(m_mutex);
    for (;;) {
        if (!m_queue) {
            return false;
        }
        const uint32_t index = seq - (m_requestCount - static_cast<uint32_t>(m_queue->size()));
        if (index >= m_queue->size()) {
            return false;
        }
        // Answers the handler gave leave the queue as soon as they reach its front.
        if (index == 0) {
            break;
        }
        m_changed.wait(lock);
    }
    auto* awaiting = std::get_if<PendingResponse::Awaiting>(&m_queue->front().state);
    if (awaiting == nullptr) {
        return false;
    }
    // The relay waits for the site without reading: anything the site has sent is still to be
    // taken, and taken now it answers no request. Part of a TLS record counts: its rest would
    // come after the request and be taken for the answer.
    boost::system::error_code ec;
    switch (m_buffer.size() > 0 ? SiteInput::bytes : takeSiteInput(ec)) {
        case SiteInput::none:
            if (tlsInputHeld()) {
                refuseStray(lock);
                return false;
            }
            break;
        case SiteInput::bytes:
            refuseStray(lock);
            return false;
        case SiteInput::ended:
            upstreamEnded(lock, ec);
            return false;
    }
    awaiting->forwarded = true;
    m_sending = true;
    m_bodyToCome = bodyToCome;
    // The relay's wait now has the read timeout: a site that does not answer is given up.
    beast::get_lowest_layer(m_upstream)
        .read_expires_at(std::chrono::steady_clock::now() + m_settings.readTimeout);
    return true;
}

void ResponseHandler::bodyRead() {
    Lock lock(m_mutex);
    m_bodyToCome = false;
}

void ResponseHandler::doneSending() {
    Lock lock(m_mutex);
    m_sending = false;
    m_bodyToCome = false;
    m_changed.notify_all();
}

std::size_t ResponseHandler::outstanding() {
    Lock lock(m_mutex);
    return m_queue ? m_queue->size() : 0;
}

bool ResponseHandler::postAnswer(uint32_t seq, ErrorResponse answer, bool keepAlive) {
    Lock lock(m_mutex);
    if (!m_queue) {
        return false;
    }
    try {
        const uint32_t first = m_requestCount - static_cast<uint32_t>(m_queue->size());
        const uint32_t index = seq - first;
        if (index >= m_queue->size()) {
            throw RuntimeException(__FILE__, __LINE__, "Unexpected response");
        }
        PendingResponse& entry = (*m_queue)[index];
        if (!std::holds_alternative<PendingResponse::Awaiting>(entry.state)) {
            throw RuntimeException(__FILE__, __LINE__, "Unexpected response");
        }
        setKeepAlive(answer, keepAlive);
        entry.state = PendingResponse::Ready{std::move(answer)};
        return flushReady(true);
    } catch (...) {
        closeQueue();
        throw;
    }
}

void ResponseHandler::refuseBody(uint32_t seq, ErrorResponse answer) {
    Lock lock(m_mutex);
    m_siteDropped = true;
    try {
        const uint32_t first =
            m_queue ? m_requestCount - static_cast<uint32_t>(m_queue->size()) : 0;
        if (m_queue && !m_queue->empty() && seq == first &&
            std::holds_alternative<PendingResponse::Awaiting>(m_queue->front().state)) {
            setKeepAlive(answer, false);
            m_queue->front().state = PendingResponse::Ready{std::move(answer)};
            flushReady(true);  // written, and the queue closes with it
        }
        closeQueue();
    } catch (...) {
        closeQueue();
        throw;
    }
    // Ends the relay's wait for an answer the site will not give.
    beast::get_lowest_layer(m_upstream).cancel();
}

void ResponseHandler::giveContinue(uint32_t seq) {
    Lock lock(m_mutex);
    if (!m_queue) {
        return;
    }
    try {
        const uint32_t index = seq - (m_requestCount - static_cast<uint32_t>(m_queue->size()));
        if (index < m_queue->size()) {
            if (auto* awaiting = std::get_if<PendingResponse::Awaiting>(&(*m_queue)[index].state)) {
                awaiting->continueWanted = true;
                flushReady(true);
            }
        }
    } catch (...) {
        closeQueue();
        throw;
    }
}

bool ResponseHandler::flushReady(bool keep) {
    if (!keep) {
        closeQueue();
        return false;
    }
    while (!m_queue->empty()) {
        auto* ready = std::get_if<PendingResponse::Ready>(&m_queue->front().state);
        if (ready == nullptr) {
            break;
        }
        m_client.expires_after(m_settings.readTimeout);
        http::async_write(m_client, ready->answer, yield);
        const bool keepAnswer = ready->answer.keep_alive();
        m_queue->pop_front();
        if (!keepAnswer) {
            closeQueue();
            return false;
        }
    }
    if (!m_queue->empty()) {
        auto* awaiting = std::get_if<PendingResponse::Awaiting>(&m_queue->front().state);
        if (awaiting != nullptr && awaiting->continueWanted) {
            awaiting->continueWanted = false;
            awaiting->continueWritten = true;
            constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            m_client.expires_after(m_settings.readTimeout);
            asio::async_write(m_client, asio::buffer(kContinue.data(), kContinue.size()), yield);
        }
    }
    return true;
}

void ResponseHandler::relay() {
    ScopeGuard closing([this] { closeRelay(); });
    bool more = true;
    while (more) {
        relayOne(more);
    }
}

char* ResponseHandler::window() {
    if (!m_window) {
        m_window.reset(new char[kRelayWindow]);
    }
    return m_window.get();
}

bool ResponseHandler::answerDue() const {
    if (!m_queue || m_queue->empty()) {
        return false;
    }
    const auto* awaiting = std::get_if<PendingResponse::Awaiting>(&m_queue->front().state);
    return awaiting != nullptr && awaiting->forwarded;
}

bool ResponseHandler::tlsInputHeld() {
    SSL* const ssl = m_upstream.native_handle();
    // A record whose header has been read waits for its body with nothing else pending: "RB".
    return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 ||
           std::string_view(SSL_rstate_string(ssl)) == "RB";
}

ResponseHandler::SiteInput ResponseHandler::takeSiteInput(boost::system::error_code& ec) {
    // A TLS read that does not wait: it takes the records that have come (a session ticket or
    // another record without data leaves nothing) and stops where the socket has no more.
    const std::size_t n = m_upstream.read_some(m_buffer.prepare(kHeaderLimit), ec);
    m_buffer.commit(n);
    if (n > 0) {
        return SiteInput::bytes;
    }
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        return SiteInput::none;
    }
    return SiteInput::ended;
}

// With the front request forwarded the site owes its answer: one read within the read timeout.
// Otherwise the relay waits without reading until the socket has something (or the handler
// forwards a request), then takes it: bytes that come while no request waits answer none, and
// the site's end is seen at once.
bool ResponseHandler::readSite() {
    auto& lowest = beast::get_lowest_layer(m_upstream);
    boost::system::error_code ec;
    // TLS records read with the last answer are looked at first; later, what wakes the wait.
    bool look = tlsInputHeld();
    for (;;) {
        Lock lock(m_mutex);
        if (!m_queue) {
            return false;
        }
        if (answerDue()) {
            if (look && !m_sending) {
                // Woken by the answer's first bytes: taken at once, without a round through
                // the I/O loop.
                look = false;
                switch (takeSiteInput(ec)) {
                    case SiteInput::none:
                        break;
                    case SiteInput::bytes:
                        return true;
                    case SiteInput::ended:
                        upstreamEnded(lock, ec);
                        return false;
                }
            }
            lock.unlock();
            lowest.expires_after(m_settings.readTimeout);
            const std::size_t n =
                m_upstream.async_read_some(m_buffer.prepare(kHeaderLimit), yield[ec]);
            m_buffer.commit(n);
            if (ec) {
                upstreamEnded(ec);
                return false;
            }
            return true;
        }
        if (look) {
            if (m_sending) {
                // The handler is writing to the site (an answer came before the request's body
                // ended), and a TLS read may have to write too: the input waits for it.
                m_changed.wait(lock);
                continue;
            }
            look = false;
            switch (takeSiteInput(ec)) {
                case SiteInput::none:  // a record without data, or part of one: wait for more
                    break;
                case SiteInput::bytes:
                    return true;
                case SiteInput::ended:
                    upstreamEnded(lock, ec);
                    return false;
            }
        }
        lock.unlock();
        // No deadline while nothing is forwarded (the handler's idle timeout governs an idle
        // connection); forwarding a request gives this wait the read timeout (awaitTurn).
        lowest.read_expires_at(ProxySocket::Clock::time_point::max());
        lowest.async_wait_readable(yield[ec]);
        if (ec) {
            upstreamEnded(ec);
            return false;
        }
        look = true;
    }
}

// Relays one upstream response (or one interim 1xx answer) to the client.
void ResponseHandler::relayOne(bool& more) {
    boost::system::error_code ec;
    auto& lowest = beast::get_lowest_layer(m_upstream);
    beast::flat_buffer& buffer = m_buffer;
    if (buffer.size() == 0 && !readSite()) {
        more = false;
        return;
    }
    PendingResponse::Awaiting request{};
    {
        Lock lock(m_mutex);
        if (!m_queue) {
            more = false;
            return;
        }
        if (!answerDue()) {
            refuseStray(lock);
            more = false;
            return;
        }
        request = std::get<PendingResponse::Awaiting>(m_queue->front().state);
    }

    ResponseParser parser;
    parser.header_limit(kResponseHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(request.head);  // 1xx, 204 and 304 are bodiless by their status
    lowest.expires_after(m_settings.readTimeout);
    // A header that came whole in the buffer stays there (rawHeader bytes at its front) so that,
    // when it needs no change, it goes to the browser as it came, without being written anew.
    std::size_t rawHeader = parser.put(buffer.data(), ec);
    std::size_t headerSize = rawHeader;
    if (!parser.is_header_done()) {
        // What the parser took (the status line and the fields that came whole) is not given to
        // it again, and counts towards the limit: the parser applies it to what it has not taken.
        buffer.consume(rawHeader);
        rawHeader = 0;
        if (ec == http::error::need_more) {
            // The buffer has been tried: read on for the rest of the header.
            ec = {};
            if (headerSize + buffer.size() >= kResponseHeaderLimit) {
                ec = http::error::header_limit;  // all of it is header, and no end in sight
            } else {
                parser.header_limit(static_cast<std::uint32_t>(kResponseHeaderLimit - headerSize));
                headerSize += http::async_read_header(m_upstream, buffer, parser, yield[ec]);
            }
        }
    }
    if (!ec && headerSize > kResponseHeaderLimit) {
        // Taken in one piece, the status line is not counted by the parser's limit.
        ec = http::error::header_limit;
    }
    if (ec) {
        if (const auto fault = responseHeaderFault(ec, parser.get())) {
            refuseResponse(*fault);
        } else {
            upstreamEnded(ec);
        }
        more = false;
        return;
    }
    auto& response = parser.get();
    const bool interim = response.result_int() >= 100 && response.result_int() < 200;
    m_interimBytes = interim ? m_interimBytes + headerSize : 0;
    const char* refusal = nullptr;
    if (response.result() == http::status::switching_protocols) {
        refusal = "Upgrade not relayed";  // the browser asked for none through the proxy
    } else if (const auto fault = responseFramingFault(response)) {
        refusal = *fault;
    } else if (m_interimBytes > kInterimLimit) {
        refusal = "Too many interim answers";
    }
    if (refusal != nullptr) {
        refuseResponse(refusal);
        more = false;
        return;
    }
    // A 205 has no body for the browser, whatever its framing says (browsers read none, and the
    // body's bytes would become the next answer): one announced is dropped unread, and the
    // connection ends, for the site's stream cannot be followed past it.
    const bool bodyDropped = response.result() == http::status::reset_content && !parser.is_done();
    // Nor has a 1xx, 204 or 304: their framing fields go, or a browser that read them would take
    // the next answer's bytes for this one's body.
    const bool framingDropped = bodilessStatus(response.result_int()) &&
                                (response.count(http::field::content_length) > 0 ||
                                 response.count(http::field::transfer_encoding) > 0);
    bool keep = false;
    // An interim answer carries no Connection of its own: the final answer's decides.
    bool verbatim = !bodyDropped && !framingDropped && rawHeader > 0 &&
                    !hasHopByHopFields(response) &&
                    !(interim && response.count(http::field::connection) > 0) &&
                    noFoldedLines({static_cast<const char*>(buffer.data().data()), rawHeader}) &&
                    (parser.is_done() || (!parser.chunked() && parser.content_length()));
    // An interim answer goes out under the lock: the front request's entry stays awaiting, and
    // the handler may write for it too (its own 100 Continue).
    std::optional<Lock> interimLock;
    if (interim) {
        interimLock.emplace(m_mutex);
        if (!m_queue) {
            more = false;
            return;
        }
    } else {
        Lock lock(m_mutex);
        if (!m_queue) {
            more = false;
            return;
        }
        try {
            if (m_queue->empty() ||
                !std::holds_alternative<PendingResponse::Awaiting>(m_queue->front().state)) {
                throw RuntimeException(__FILE__, __LINE__, "Unexpected response from the server");
            }
            if (m_bodyToCome) {
                // Both connections end with this answer (see answeredBeforeBodyEnd); the site's
                // is left without a TLS shutdown, the handler may be writing to it.
                m_answeredEarly = true;
                m_siteDropped = true;
            }
            keep = request.keepAlive && response.keep_alive() && !parser.need_eof() &&
                   !bodyDropped && !m_answeredEarly;
            verbatim = verbatim && keep == response.keep_alive();
            m_queue->front().state = PendingResponse::Relaying{};
        } catch (...) {
            closeQueue();
            throw;
        }
    }

    if (!verbatim) {
        buffer.consume(rawHeader);
        rawHeader = 0;
        // The Connection field goes with the fields it names; the relay's own follows.
        removeHopByHopFields(response);
        if (!interim) {
            response.keep_alive(keep);
        }
        if (bodyDropped) {
            response.content_length(0);
        }
        if (framingDropped) {
            response.erase(http::field::content_length);
            response.erase(http::field::transfer_encoding);
        }
    }
    // The header goes out with the first part of the body, in one write.
    http::response_serializer<http::buffer_body> serializer(response);
    bool started = false;
    if (parser.is_done() || bodyDropped) {
        m_client.expires_after(m_settings.readTimeout);
        if (verbatim) {
            asio::async_write(m_client, buffer.data(), asio::transfer_exactly(rawHeader), yield);
            buffer.consume(rawHeader);
        } else {
            http::async_write_header(m_client, serializer, yield);
        }
    } else if (!parser.chunked() && parser.content_length()) {
        started = relayFixedBody(response.body(), verbatim ? nullptr : &serializer, rawHeader,
                                 *parser.content_length(), ec);
    } else {
        char* const window = this->window();
        bool trailerDropped = false;
        do {
            lowest.expires_after(m_settings.readTimeout);
            const std::size_t got =
                readWindow(m_upstream, buffer, parser, window, kRelayWindow, ec);
            if (ec && dropRefusedTrailer(buffer, ec)) {
                ec = {};
                trailerDropped = true;
            }
            if (ec) {
                break;
            }
            response.body().size = got;
            // An empty part must be null: Beast's chunked serializer would send an empty,
            // non-null part as a last chunk of its own, and the real one after it.
            response.body().data = got > 0 ? window : nullptr;
            response.body().more = !parser.is_done() && !trailerDropped;
            m_client.expires_after(m_settings.readTimeout);
            http::async_write(m_client, serializer, yield[ec]);
            if (ec && ec != http::error::need_buffer) {
                throw boost::system::system_error(ec);
            }
        } while (!parser.is_done() && !trailerDropped);
        if (!ec && !serializer.is_done()) {
            response.body().data = nullptr;
            response.body().size = 0;
            response.body().more = false;
            http::async_write(m_client, serializer, yield[ec]);
            if (ec && ec != http::error::need_buffer) {
                throw boost::system::system_error(ec);
            }
        }
    }
    if (ec) {
        // Upstream ended or failed in the middle of a body: the client connection ends.
        more = false;
        bodyFailed(ec, started || serializer.is_header_done(), parser.need_eof());
        return;
    }
    if (interim) {
        return;  // the final response of the same request follows
    }
    Lock lock(m_mutex);
    if (!m_queue) {
        more = false;
        return;
    }
    try {
        m_queue->pop_front();
        more = flushReady(keep) && !(m_handlerDone && m_queue->empty());
        m_changed.notify_all();  // the next request's turn
    } catch (...) {
        closeQueue();
        throw;
    }
}

// A body of known length goes out straight from the read buffer, where the TLS layer put it:
// windows of it as they arrive, the first with the header (from the serializer, or the header as
// received: `header` bytes at the buffer's front). Bytes past the body stay in the buffer for the
// next response. An upstream failure in the middle of the body is left in ec. Whether anything
// has been written to the browser.
bool ResponseHandler::relayFixedBody(http::buffer_body::value_type& body,
                                     http::response_serializer<http::buffer_body>* serializer,
                                     std::size_t header, std::uint64_t length,
                                     boost::system::error_code& ec) {
    auto& lowest = beast::get_lowest_layer(m_upstream);
    beast::flat_buffer& buffer = m_buffer;
    std::uint64_t left = length;
    bool started = false;
    while (left > 0) {
        // As readWindow does: reads while the window has room and the body comes in bulk.
        std::size_t last = kFullRead;
        while (buffer.size() - header < left && buffer.size() < kRelayWindow + header &&
               last >= kFullRead) {
            lowest.expires_after(m_settings.readTimeout);
            last = m_upstream.async_read_some(buffer.prepare(kRelayWindow + header - buffer.size()),
                                              yield[ec]);
            buffer.commit(last);
            if (ec) {
                return started;
            }
        }
        const auto part =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - header, left));
        m_client.expires_after(m_settings.readTimeout);
        if (serializer == nullptr) {
            asio::async_write(m_client, buffer.data(), asio::transfer_exactly(header + part),
                              yield[ec]);
        } else {
            // Beast's buffer body takes a writable pointer; the bytes are only read.
            body.data = static_cast<char*>(buffer.data().data());
            body.size = part;
            body.more = left > part;
            http::async_write(m_client, *serializer, yield[ec]);
            if (ec == http::error::need_buffer) {
                ec = {};
            }
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
        started = true;
        buffer.consume(header + part);
        header = 0;
        left -= part;
    }
    ec = {};
    return started;
}

// A response body failed upstream. When nothing of the response has reached the browser yet, it
// gets a 502 instead; otherwise it can only see the connection end: an answer framed by that end
// (toTheEnd) is then reset, for a clean close would pass it as complete. A cut, a stall or a body
// the parser refuses is the site's fault (a warning); other failures go up.
void ResponseHandler::bodyFailed(const boost::system::error_code& ec, bool answerStarted,
                                 bool toTheEnd) {
    const bool ended = siteEnded(ec) || siteReset(ec);
    const bool malformed = malformedBody(ec);
    if (ended) {
        TVLOG(warning) << "The site's answer was cut short: " << cutCause(ec)
                       << (answerStarted ? "" : "; the browser gets a 502");
    } else if (malformed) {
        TVLOG(warning) << "The site's answer was refused: malformed chunk framing or trailer ("
                       << ec.message() << ")"
                       << (answerStarted ? "; the browser's connection ends"
                                         : "; the browser gets a 502");
    }
    if (!answerStarted) {
        closeQueue();
        writeBadGateway(ended || isOrdinaryEnd(ec) ? "Connection closed" : "Malformed response");
    } else {
        m_resetClient = toTheEnd;
    }
    if (!malformed) {
        endOnUpstreamError(ec, "The site stalled within the read timeout");
    }
}

// The upstream stream ended or failed before a response began. A request still waiting for it
// gets a 502 so the browser is not left without an answer.
void ResponseHandler::upstreamEnded(const boost::system::error_code& ec) {
    Lock lock(m_mutex);
    upstreamEnded(lock, ec);
}

void ResponseHandler::upstreamEnded(Lock& /*held*/, const boost::system::error_code& ec) {
    const auto* front = m_queue && !m_queue->empty()
                            ? std::get_if<PendingResponse::Awaiting>(&m_queue->front().state)
                            : nullptr;
    // A request that has not gone to the site, and of whose answer the browser has had nothing,
    // gets none: the browser's connection ends as the site's did, and the browser sends the
    // request again on a new one, as it does when a site's kept connection ends under it.
    const bool unsent = front != nullptr && !front->forwarded && !front->continueWritten;
    const bool waiting = front != nullptr && !unsent;
    closeQueue();
    if (unsent) {
        TVLOG(debug) << "The site ended its connection before the next request went to it: the "
                        "browser's connection ends unanswered";
    }
    if (waiting) {
        // A time-out has its own record; a cancelled wait is the proxy's own doing.
        if (ec != beast::error::timeout && ec != asio::error::operation_aborted) {
            TVLOG(warning) << "The site closed its connection before it answered (" << ec.message()
                           << "): the browser gets a 502";
        }
        writeBadGateway("Connection closed");
    }
    endOnUpstreamError(ec, "The site did not answer within the read timeout");
}

// A response the relay does not pass on: the browser gets a 502 in its place when it waits for
// one, and the connection ends, for the site's stream can no longer be read in step.
void ResponseHandler::refuseResponse(const char* reason) {
    TVLOG(warning) << "The site's answer was refused: " << reason;
    Lock lock(m_mutex);
    const bool awaited = m_queue && !m_queue->empty() &&
                         std::holds_alternative<PendingResponse::Awaiting>(m_queue->front().state);
    closeQueue();
    if (awaited) {
        writeBadGateway(reason);
    }
}

// Bytes the site sent while no forwarded request waited for them answer nothing (a body after a
// bodiless answer, an answer twice): they are never relayed. The request next in line, if any,
// gets a 502 instead, and both connections end.
void ResponseHandler::refuseStray(Lock& /*held*/) {
    TVLOG(warning) << "The site sent bytes no request was waiting for; its connection is closed";
    const bool waiting = m_queue && !m_queue->empty() &&
                         std::holds_alternative<PendingResponse::Awaiting>(m_queue->front().state);
    closeQueue();
    m_siteDropped = true;
    if (waiting) {
        writeBadGateway("Unexpected response from the server");
    }
}

void ResponseHandler::closeQueue() {
    m_queue.reset();
    m_changed.notify_all();
}

// The browser's 502 for a response the site failed to give; a failed write only ends the
// connection, as it would anyway.
void ResponseHandler::writeBadGateway(const char* reason) {
    ErrorResponse answer = BadGateway(reason).response();
    boost::system::error_code writeError;
    m_client.expires_after(m_settings.readTimeout);
    http::async_write(m_client, answer, yield[writeError]);
}

// A time-out is the site's fault and a warning; an ordinary end is no error; anything else goes up.
void ResponseHandler::endOnUpstreamError(const boost::system::error_code& ec, const char* stalled) {
    if (ec == beast::error::timeout) {
        TVLOG(warning) << stalled;
        return;
    }
    if (!isOrdinaryEnd(ec)) {
        throw boost::system::system_error(ec);
    }
}

void ResponseHandler::closeRelay() {
    bool handlerDone = false;
    {
        Lock lock(m_mutex);
        closeQueue();
        handlerDone = m_handlerDone;
    }
    boost::system::error_code ec;
    auto& lowest = beast::get_lowest_layer(m_upstream);
    if (m_answeredEarly) {
        // The handler reads the browser's body on and drops it (see answeredBeforeBodyEnd): only
        // its write to the site, if one still waits, ends now.
        lowest.cancel();
        handlerDone = true;
    }
    if (m_resetClient && m_client.socket().is_open()) {
        // A reset, not an end: the browser must not take the cut answer for a whole one.
        m_client.socket().set_option(asio::socket_base::linger(true, 0), ec);
        m_client.close();
    } else if (m_client.socket().is_open()) {  // a timed-out stream is closed already
        // Shutting the receiving side ends the handler's pending read; once the handler is done,
        // its closing step reads what the client still sends.
        m_client.socket().shutdown(
            handlerDone ? asio::socket_base::shutdown_send : asio::socket_base::shutdown_both, ec);
        if (ec && ec != asio::error::not_connected) {
            throw boost::system::system_error(ec);
        }
    }
    if (m_siteDropped || !lowest.socket().is_open() || siteClosedTransport(lowest.socket())) {
        return;
    }
    // The proxy's close_notify goes to the site; the site's is not waited for (the proxy reads
    // nothing more), so a site that never answers it holds neither socket.
    SSL* const ssl = m_upstream.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    lowest.expires_after(m_settings.readTimeout);
    m_upstream.async_shutdown(yield[ec]);
    if (ec && !isOrdinaryDisconnect(ec) && ec != beast::error::timeout) {
        throw boost::system::system_error(ec);
    }
}
