// The exchange with a time-stamp authority over plain HTTP/1.1 (Boost.Beast on the calling
// thread). Every step runs under its own deadline and the answer's size is capped, since the
// core's lock is held for the whole exchange.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Exception.h"
#include "Network.h"
#include "SystemProxy.h"
#include "TsHttpReply.h"
#include "Tsp.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kUserAgent = "Boost.Beast/313";
// The reply's header is capped at 8 * 1024 = 8192 bytes, apart from the body cap that the caller
// passes to limitTsHttpReply.
constexpr std::size_t kHeaderLimit = 8 * 1024;

// Runs the context until the started operation's handler has run.
void runToCompletion(net::io_context& context) {
    // Each earlier run returned once the context ran out of work, which leaves it stopped. Without
    // restart, the second and later runs would return at once and the write or read handler would
    // never run.
    context.restart();
    context.run();
}

// The system's resolver.
std::vector<tcp::endpoint> systemLookup(const std::string& host, const std::string& port,
                                        boost::system::error_code& error) {
    net::io_context context;
    tcp::resolver resolver(context);
    // The error overload reports failure through error instead of throwing; on failure the results
    // are empty, so an empty list comes back.
    const tcp::resolver::results_type results = resolver.resolve(host, port, error);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        endpoints.push_back(entry.endpoint());
    }
    return endpoints;
}

// Runs the look-up on a thread of its own and waits for it until the deadline. A resolver that
// hangs keeps only that thread (it ends when the resolver returns); the caller, who holds the
// core's lock, goes on with a time-out.
std::vector<tcp::endpoint> lookUpWithin(const TsHostLookup& lookup, const std::string& host,
                                        const std::string& port, std::chrono::milliseconds timeout,
                                        boost::system::error_code& error) {
    // Shared by the caller and the look-up thread through a shared_ptr, so it lives until
    // whichever of the two ends last; done, read and written under mutex, marks the other fields
    // as final.
    struct Pending {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::vector<tcp::endpoint> endpoints;
        boost::system::error_code error;
        std::exception_ptr failure;
    };
    const auto pending = std::make_shared<Pending>();
    try {
        // The thread captures copies of lookup, host and port, because the caller may return on a
        // time-out while the thread still runs.
        std::thread([pending, lookup, host, port]() {
            std::vector<tcp::endpoint> endpoints;
            boost::system::error_code error;
            std::exception_ptr failure;
            try {
                // An empty settings.lookup falls back to the system resolver.
                endpoints = lookup ? lookup(host, port, error) : systemLookup(host, port, error);
            } catch (...) {
                failure = std::current_exception();  // raised again on the caller's thread
            }
            // Results are gathered in locals and published under the lock in one step, so the
            // caller never sees done together with half-written fields.
            const std::lock_guard<std::mutex> lock(pending->mutex);
            pending->endpoints = std::move(endpoints);
            pending->error = error;
            pending->failure = failure;
            pending->done = true;
            pending->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws std::system_error when no thread can be started; its code is carried
        // into error, so the caller reports a resolve error and gets no endpoints.
        error = boost::system::error_code(e.code().value(), boost::system::system_category());
        return {};
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    // The predicate covers spurious wake-ups and a thread that finished before the wait began; on
    // a time-out the caller leaves at once and the late results stay in pending.
    if (!pending->finished.wait_for(lock, timeout, [&pending] { return pending->done; })) {
        error = net::error::timed_out;
        return {};
    }
    if (pending->failure) {
        std::rethrow_exception(pending->failure);
    }
    error = pending->error;
    // The move is done while the caller still holds the lock, after done was set, so the thread no
    // longer writes to pending.
    return std::move(pending->endpoints);
}

}  // namespace

// Both limits sit in the parser itself, so a header over kHeaderLimit or a body over maxBytes ends
// the read with an error.
void limitTsHttpReply(TsHttpReplyParser& parser, std::size_t maxBytes) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(maxBytes);
}

// Runs right after the header, before any body is read. With maxBytes 4096, a Content-Length of
// 5000 gives body_limit and one of 4096 passes; a reply without Content-Length passes here and is
// left to the parser's body limit.
boost::system::error_code checkTsHttpReplyLength(const TsHttpReplyParser& parser,
                                                 std::size_t maxBytes) {
    const boost::optional<std::uint64_t> length = parser.content_length();
    if (length && *length > maxBytes) {
        return http::error::body_limit;
    }
    return boost::system::error_code();
}

// Only status 200 with a Content-Type exactly equal to application/timestamp-reply is accepted; a
// type with parameters appended fails the string comparison.
std::vector<unsigned char> takeTsReply(TsHttpReplyParser::value_type& answer) {
    if (answer.result_int() != 200) {
        BOOST_THROW_EXCEPTION(HttpErrorException() << tag_comment(
                                  "Http status code: " + std::to_string(answer.result_int())));
    }
    const auto contentType = answer.find(http::field::content_type);
    if (contentType == answer.end() || contentType->value() != "application/timestamp-reply") {
        BOOST_THROW_EXCEPTION(HttpErrorException() << tag_comment("Incorrect content type"));
    }
    // The body is moved out of the parser's message; checkTsaReply throws if these bytes are not a
    // usable reply.
    std::vector<unsigned char> body = std::move(answer.body());
    checkTsaReply(body);
    return body;
}

std::vector<unsigned char> sendTsRequestInternal(const std::vector<unsigned char>& request,
                                                 const std::string& url,
                                                 const TsTransportSettings& settings) {
    const Uri address(url);
    // An address without a scheme is taken as http; every other scheme is refused.
    if (!address.scheme().empty() && address.scheme() != "http") {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Only http protocol supported"));
    }
    std::string host = address.host();
    std::string port = address.port();
    std::string target = address.path().empty() ? "/" : address.path();
    // With a system proxy, the connection goes to the proxy's host and port, while the Host header
    // below still names the authority's own host.
    const std::string proxy = getSystemProxy();
    if (!proxy.empty()) {
        const Uri proxyAddress(proxy);
        host = proxyAddress.host();
        port = proxyAddress.port();
        // A proxy needs the absolute form; an address given without a scheme is plain HTTP.
        target = address.scheme().empty() ? "http://" + url : url;
    }
    // Whichever host is used in the end, a missing port means 80.
    if (port.empty()) {
        port = "80";
    }

    // error is reused by every step below, and each step checks it right after its own run.
    boost::system::error_code error;
    const std::vector<tcp::endpoint> endpoints =
        lookUpWithin(settings.lookup, host, port, settings.resolveTimeout, error);
    // Host-not-found has its own exception; every other look-up error, the time-out included,
    // becomes HostResolveErrorException.
    if (error == net::error::host_not_found) {
        BOOST_THROW_EXCEPTION(HostNotFoundException() << tag_comment("Can't resolve host " + host));
    }
    if (error) {
        BOOST_THROW_EXCEPTION(HostResolveErrorException() << tag_comment(error.message()));
    }

    net::io_context context;
    beast::tcp_stream stream(context);
    // Each expires_after sets a fresh deadline for the next operation only; when it passes, the
    // stream closes the socket and the pending handler gets a time-out error.
    stream.expires_after(settings.connectTimeout);
    stream.async_connect(endpoints, [&error](const boost::system::error_code& result,
                                             const tcp::endpoint&) { error = result; });
    runToCompletion(context);
    if (error) {
        BOOST_THROW_EXCEPTION(ServerConnectionErrorException() << tag_comment(error.message()));
    }

    // The version argument 11 means HTTP/1.1.
    http::request<http::vector_body<unsigned char>> message{http::verb::post, target, 11};
    message.set(http::field::host, address.host());
    message.set(http::field::user_agent, kUserAgent);
    message.set(http::field::content_type, "application/timestamp-query");
    message.body() = request;
    // prepare_payload sets Content-Length from the body's size.
    message.prepare_payload();
    stream.expires_after(settings.writeTimeout);
    http::async_write(
        stream, message,
        [&error](const boost::system::error_code& result, std::size_t) { error = result; });
    runToCompletion(context);
    if (error) {
        BOOST_THROW_EXCEPTION(ServerSendErrorException() << tag_comment(error.message()));
    }

    // The header first, on its own: Boost 1.74's parser loses the body-limit error of a
    // Content-Length when body bytes arrive in the same read as the header.
    beast::flat_buffer buffer;
    TsHttpReplyParser parser;
    limitTsHttpReply(parser, settings.maxResponseBytes);
    stream.expires_after(settings.readTimeout);
    const auto onRead = [&error](const boost::system::error_code& result, std::size_t) {
        error = result;
    };
    http::async_read_header(stream, buffer, parser, onRead);
    runToCompletion(context);
    // A declared length over the cap ends the exchange here, before any body is read.
    if (!error) {
        error = checkTsHttpReplyLength(parser, settings.maxResponseBytes);
    }
    // is_done is already true when the header alone completes the message, for example a reply
    // with Content-Length 0; no second read is made then.
    if (!error && !parser.is_done()) {
        http::async_read(stream, buffer, parser, onRead);
        runToCompletion(context);
    }
    if (error) {
        BOOST_THROW_EXCEPTION(ServerReceiveErrorException() << tag_comment(error.message()));
    }
    // A failed shutdown only sets error, which nothing reads afterwards, so it cannot fail an
    // exchange whose reply has already arrived in full.
    stream.socket().shutdown(tcp::socket::shutdown_both, error);
    return takeTsReply(parser.get());
}
