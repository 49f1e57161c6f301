// The record one proxied connection shares between its handler fiber and its relay fiber: the
// queue that keeps answers in request order, and the relay that reads upstream responses and
// writes them to the browser. Made by the connection handler once the upstream TLS stream exists.
// A request goes to the site only once the answers before it are complete, so every byte the site
// sends is known to answer the one request it has, or none.
#pragma once

#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/fiber/mutex.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "proxy-settings.h"
#include "proxy-streams.h"
#include "server-exception.h"

// One entry per forwarded request, in request order.
struct PendingResponse {
    struct Relaying {};  // the relay is writing this request's upstream response
    struct Awaiting {    // forwarded; its response has not begun
        bool keepAlive;
        bool head;  // a HEAD request: the response has no body whatever its header says
        // The proxy owes the browser a 100 Continue, written once this entry is at the front.
        bool continueWanted = false;
        // ...and has written it: the browser has had part of an answer.
        bool continueWritten = false;
        // Its header has gone to the site: the site's next bytes answer it.
        bool forwarded = false;
    };
    struct Ready {  // answered by the handler; written when it reaches the front
        ErrorResponse answer;
    };
    std::variant<Relaying, Awaiting, Ready> state;
};

class ResponseHandler {
public:
    // Starts the relay fiber.
    ResponseHandler(UpstreamStream& upstream, ClientStream& client, const ProxySettings& settings);
    ResponseHandler(const ResponseHandler&) = delete;
    ResponseHandler& operator=(const ResponseHandler&) = delete;
    // Lets the relay finish the answers still outstanding (within the read timeout) unless the
    // handler aborted, then waits for it; the relay's failure is logged, never raised.
    ~ResponseHandler();

    // Queues a forwarded request; its sequence number, or nothing when the queue is closed.
    std::optional<uint32_t> queueRequest(bool keepAlive, bool head);
    // Requests queued whose answers are not yet written.
    std::size_t outstanding();
    // The same without the fiber mutex, for completion handlers on the connection's thread.
    bool answersOutstanding() const noexcept { return m_queue && !m_queue->empty(); }
    // Puts the handler's own answer in place of request seq's entry and writes the answers that
    // have reached the front. False when the connection is to end.
    bool postAnswer(uint32_t seq, ErrorResponse answer, bool keepAlive);
    // Gives request seq the 100 Continue its client waits for before it sends the body: at once
    // when its answer is next, else as soon as the answers before it are written.
    void giveContinue(uint32_t seq);
    // Waits until request seq is the next to be answered, then lets it go to the site, unless the
    // site has sent something meanwhile: what a site sends while no request waits answers none,
    // so the request gets a 502 instead and the connection ends. True: the handler writes the
    // request now, and counts as sending to the site until doneSending. False: the connection
    // ends; what the browser was owed has been written. bodyToCome: the request's body has not
    // all been read from the browser (bodyRead tells when it has).
    bool awaitTurn(uint32_t seq, bool bodyToCome);
    void bodyRead();
    void doneSending();
    // The site gave its final answer before the browser's body had all come: the browser may
    // take the answer for the request's end and send its next request where the site still
    // waits for body bytes, so nothing more of the browser's goes to the site. The answer closes
    // the connection; the handler reads the body's rest and drops it.
    bool answeredBeforeBodyEnd() const noexcept { return m_answeredEarly; }
    // The browser's body for request seq, forwarded in part, cannot be read on: the request gets
    // `answer` in place of the site's unless that has begun, the connection ends, and the site's
    // connection, which waits for the rest of the body, is dropped.
    void refuseBody(uint32_t seq, ErrorResponse answer);
    // The handler leaves on an error: outstanding answers are not waited for.
    void abort() { m_aborted = true; }

private:
    using Lock = std::unique_lock<boost::fibers::mutex>;
    enum class SiteInput { none, bytes, ended };

    void relay();
    void relayOne(bool& more);
    // Brings the site's next bytes into the buffer; false when the relay ends (handled).
    bool readSite();
    // Takes what the site has sent, without waiting, into the buffer (TLS records it holds
    // included); the lock is held and nothing else reads the site. `ended` leaves the cause in ec.
    SiteInput takeSiteInput(boost::system::error_code& ec);
    // Whether TLS input has been read from the socket and not yet taken, a part of a record
    // included.
    bool tlsInputHeld();
    bool answerDue() const;
    bool relayFixedBody(
        boost::beast::http::buffer_body::value_type& body,
        boost::beast::http::response_serializer<boost::beast::http::buffer_body>* serializer,
        std::size_t header, std::uint64_t length, boost::system::error_code& ec);
    void bodyFailed(const boost::system::error_code& ec, bool answerStarted, bool toTheEnd);
    bool flushReady(bool keep);
    void upstreamEnded(const boost::system::error_code& ec);
    void upstreamEnded(Lock& lock, const boost::system::error_code& ec);
    void refuseResponse(const char* reason);
    void refuseStray(Lock& lock);
    void closeQueue();
    void writeBadGateway(const char* reason);
    void endOnUpstreamError(const boost::system::error_code& ec, const char* stalled);
    void closeRelay();
    // The relay's body window, made for the first body.
    char* window();

    UpstreamStream& m_upstream;
    ClientStream& m_client;
    const ProxySettings& m_settings;
    boost::fibers::mutex m_mutex;
    // Signalled when an answer is complete, the queue closes or the handler stops sending.
    boost::fibers::condition_variable m_changed;
    uint32_t m_requestCount = 0;
    std::optional<std::deque<PendingResponse>> m_queue;  // empty optional: closed for good
    bool m_handlerDone = false;
    bool m_aborted = false;
    bool m_sending = false;        // the handler is writing a request to the site
    bool m_bodyToCome = false;     // ...and has not read all of its body from the browser
    bool m_answeredEarly = false;  // see answeredBeforeBodyEnd
    // The site's bytes: read by the relay, and by the handler's look before it forwards.
    boost::beast::flat_buffer m_buffer{kResponseBufferLimit};
    boost::fibers::future<void> m_relayDone;
    std::unique_ptr<char[]> m_window;
    std::size_t m_interimBytes = 0;  // of the interim answers relayed for the front request
    bool m_siteDropped = false;      // the site misbehaved: no TLS shutdown with it
    bool m_resetClient = false;      // an answer framed by the connection's end was cut
};
