// Fuzzes what a remote site sends the proxy: the relay of one proxied connection
// (ResponseHandler) reads the site's bytes over TLS as the answers to the requests queued on it
// and writes them to the browser. Status lines, headers, fixed-length, chunked and to-the-end
// bodies, interim 1xx answers and trailers all come from the input. The fuzzer plays the proxy's
// handler too: it queues the browser's requests and sends each to the site when the relay gives
// it its turn (one byte on the site's stream stands for a request). One input is, in parts
// (tests/fuzz/fuzz-sections.h):
//   @request [head] [close] [answered]   a request (a HEAD one, one that ends the connection, or
//                                        one the handler answers itself)
//   @response    bytes the site writes as an answer: first it waits for the next request, when
//                it has answered all it has and another is due
//   @stray       bytes the site writes at once, whether a request waits for them or not
//   @close-notify   the site ends with a TLS close_notify, not a bare close
// Without a request part there is one keep-alive GET. The site notes how many requests it had
// when it wrote each part of its bytes. The browser must receive, answer by answer, what the site
// sent by the relay's rules (checkRelayed): the same statuses and decoded bodies, none cut short
// that the site sent whole and none whole that the site's stream cut, a 502 for what the relay
// refuses and in place of an answer that began before the site had its request (no byte the site
// sends after a complete answer reaches the browser before the next request has gone to it), no
// hop-by-hop field of the site and none that the site named in Connection; a hang is a time-out
// of the run.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>

#include <openssl/ssl.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fiber-stack.h"
#include "fuzz-sections.h"
#include "log/logging.h"
#include "proxy-settings.h"
#include "proxy-streams.h"
#include "read-window.h"
#include "response-handler.h"
#include "scheduler.h"
#include "server-exception.h"
#include "yield.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// More requests add no new kind of exchange, only time.
constexpr size_t kMostRequests = 8;

struct RequestSpec {
    bool head = false;
    bool keepAlive = true;
    bool answered = false;
};

struct Write {
    std::string bytes;
    bool stray = false;  // written at once, without waiting for a request
};

struct Exchange {
    std::vector<RequestSpec> requests;
    std::vector<Write> writes;
    bool closeNotify = false;
};

// What the site wrote, and how many requests it had when it wrote each piece.
struct SiteLog {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> pieces;  // (offset of the piece, requests had)

    size_t requestsAt(size_t offset) const {
        size_t had = 0;
        for (const auto& [start, requests] : pieces) {
            if (start > offset) {
                break;
            }
            had = requests;
        }
        return had;
    }
};

Exchange exchangeOf(const uint8_t* data, size_t size) {
    Exchange exchange;
    for (const tvfuzz::Section& part : tvfuzz::splitSections(data, size)) {
        if (part.name == "request" && exchange.requests.size() < kMostRequests) {
            RequestSpec request;
            request.head = part.argument.find("head") != std::string_view::npos;
            request.keepAlive = part.argument.find("close") == std::string_view::npos;
            request.answered = part.argument.find("answered") != std::string_view::npos;
            exchange.requests.push_back(request);
        } else if (part.name == "response" || part.name == "stray") {
            exchange.writes.push_back({std::string(part.body), part.name == "stray"});
        } else if (part.name == "close-notify") {
            exchange.closeNotify = true;
        }
    }
    if (exchange.requests.empty()) {
        exchange.requests.emplace_back();
    }
    return exchange;
}

// Both TLS sides agree on a pre-shared key and no cipher: a handshake costs a few hashes, and
// the records carry the site's bytes as they are.
constexpr unsigned char kKey[16] = {'t', 'a', 'v', 'i', 'n', 'e', 'l', '-',
                                    'f', 'u', 'z', 'z', '-', 'k', 'e', 'y'};

void preSharedKey(ssl::context& context) {
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(native, "PSK-NULL-SHA256:@SECLEVEL=0") != 1) {
        std::abort();
    }
    SSL_CTX_set_psk_client_callback(native,
                                    [](SSL*, const char*, char* identity, unsigned int maxIdentity,
                                       unsigned char* key, unsigned int maxKey) -> unsigned int {
                                        if (maxIdentity < 5 || maxKey < sizeof kKey) {
                                            return 0;
                                        }
                                        std::memcpy(identity, "fuzz", 5);
                                        std::memcpy(key, kKey, sizeof kKey);
                                        return sizeof kKey;
                                    });
    SSL_CTX_set_psk_server_callback(
        native, [](SSL*, const char*, unsigned char* key, unsigned int maxKey) -> unsigned int {
            if (maxKey < sizeof kKey) {
                return 0;
            }
            std::memcpy(key, kKey, sizeof kKey);
            return sizeof kKey;
        });
}

struct Stage {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    ssl::context client{ssl::context::tls_client};
    ssl::context server{ssl::context::tls_server};
    ProxySettings settings;
};

Stage* g_stage = nullptr;

// A connected pair of loopback sockets: the connection completes in the listener's backlog, then
// is accepted. Both wait through the I/O context, which a signal (libFuzzer's timer) cannot cut.
std::pair<tcp::socket, tcp::socket> socketPair() {
    tcp::socket near(g_stage->io);
    near.async_connect(g_stage->acceptor.local_endpoint(), yield);
    tcp::socket far(g_stage->io);
    g_stage->acceptor.async_accept(far, yield);
    return {std::move(near), std::move(far)};
}

// The site's link to the proxy: a local stream pair under TCP socket objects. What one end writes
// is in the other's socket when the write returns, so the site knows, as it writes, whether the
// proxy has sent it a request, and the proxy has the site's bytes before its next look.
std::pair<tcp::socket, tcp::socket> sitePair() {
    asio::local::stream_protocol::socket one(g_stage->io);
    asio::local::stream_protocol::socket other(g_stage->io);
    asio::local::connect_pair(one, other);
    tcp::socket site(g_stage->io, tcp::v4(), one.release());
    tcp::socket proxy(g_stage->io, tcp::v4(), other.release());
    return {std::move(site), std::move(proxy)};
}

// A finding: why, and what the browser got, for the report.
[[noreturn]] void fail(const char* why, const std::string& received) {
    std::fprintf(stderr, "%s; the browser received %zu bytes:\n%s\n", why, received.size(),
                 received.c_str());
    std::abort();
}

// One answer as the browser reads it, or as the relay's rules say it should read it.
struct Answer {
    unsigned status = 0;
    std::string body;   // decoded: no chunk framing
    bool whole = true;  // false: its stream ended inside it (or the site's body failed)
    // The browser's: the names of its fields. The site's: the fields its Connection field names,
    // which concern the site's hop alone (but for the framing ones, by which the relay frames the
    // body, and Connection itself, which the relay writes anew).
    std::vector<std::string> fields;
    std::string reason = {};  // the proxy's own answers: the reason phrase due, when it is fixed
};

std::vector<std::string> fieldNames(const http::fields& fields) {
    std::vector<std::string> names;
    for (const auto& field : fields) {
        names.emplace_back(field.name_string());
    }
    return names;
}

std::vector<std::string> namedInConnection(const http::fields& fields) {
    std::vector<std::string> named;
    for (auto it = fields.find(http::field::connection);
         it != fields.end() && it->name() == http::field::connection; ++it) {
        for (const auto& token : http::token_list(it->value())) {
            if (!boost::beast::iequals(token, "content-length") &&
                !boost::beast::iequals(token, "transfer-encoding") &&
                !boost::beast::iequals(token, "connection")) {
                named.emplace_back(token);
            }
        }
    }
    return named;
}

bool isInterim(unsigned status) {
    return status >= 100 && status < 200;
}

// The site's framing rules as the relay applies them, restated: one Transfer-Encoding field of
// exactly "chunked" or none, never with Content-Length, and none in HTTP/1.0.
bool framingRelayable(const http::response_header<>& header) {
    const auto encodings = header.equal_range(http::field::transfer_encoding);
    const auto count = std::distance(encodings.first, encodings.second);
    return count == 0 || (count == 1 && header.version() >= 11 &&
                          boost::beast::iequals(encodings.first->value(), "chunked") &&
                          header.count(http::field::content_length) == 0);
}

// Reads one answer's body from `bytes` at `used` into the parser; false when the bytes hold
// something that is no body. Trailer fields the parser refuses end the body, as in the relay; one
// longer than Beast's fields hold fails it. A body that lasts to the end of the stream is whole
// when the stream's end is a clean one (`cleanEnd`: over TLS, only a close_notify; a bare close
// may be a truncation).
bool readBody(http::response_parser<http::string_body>& parser, const std::string& bytes,
              size_t& used, bool cleanEnd, bool& whole) {
    boost::system::error_code ec;
    parser.eager(true);
    try {
        while (!parser.is_done() && !ec && used < bytes.size()) {
            used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        }
    } catch (const std::length_error&) {
        whole = false;
        return false;
    }
    if (ec && ec != http::error::need_more) {
        boost::beast::flat_buffer rest;
        rest.commit(asio::buffer_copy(rest.prepare(bytes.size() - used),
                                      asio::buffer(bytes.data() + used, bytes.size() - used)));
        const size_t before = rest.size();
        if (!dropRefusedTrailer(rest, ec)) {
            whole = false;
            return false;
        }
        used += before - rest.size();
        return true;
    }
    if (!parser.is_done() && cleanEnd) {
        parser.put_eof(ec);
    }
    whole = !ec && parser.is_done();
    return true;
}

// What the browser should get, in order, from the site's bytes: the site's answers as they came
// (interim ones too), the handler's own 400 in place of an answered request, and a 502 in place
// of an answer the relay refuses (an upgrade, framing it cannot relay, interim answers past their
// bound, a header over its bound or one it cannot read, or none at all) and of one whose first
// byte the site sent before it had the request (what no request waits for is never relayed). A
// 205 comes without a body; when the site announced one, the relay stops after it. It ends where
// the relay stops.
// For the site while it writes (`ended` false: its stream goes on), `open` tells whether its
// bytes end where the answer to a further request would begin, with `siteAnswered` requests
// answered whole: then the proxy sends that request once the relay has the answers so far.
struct Expectation {
    std::vector<Answer> answers;
    size_t siteAnswered = 0;
    bool open = false;
};

Expectation expectedAnswers(const Exchange& exchange, const SiteLog& log, bool ended) {
    const std::string& sent = log.bytes;
    Expectation expected;
    size_t used = 0;
    for (const RequestSpec& request : exchange.requests) {
        if (request.answered) {
            expected.answers.push_back({400, "", true, {}});
            if (!request.keepAlive) {
                return expected;
            }
            continue;
        }
        const size_t number = expected.siteAnswered + 1;  // among the requests the site gets
        if (!ended && used == sent.size()) {
            expected.open = true;
            return expected;
        }
        if (used < sent.size() && log.requestsAt(used) < number) {
            expected.answers.push_back({502, "", true, {}, "Unexpected response from the server"});
            return expected;
        }
        size_t interimBytes = 0;
        for (;;) {
            http::response_parser<http::string_body> parser;
            parser.header_limit(kResponseHeaderLimit);
            parser.body_limit(boost::none);
            parser.skip(request.head);
            boost::system::error_code ec;
            const size_t header =
                used < sent.size()
                    ? parser.put(asio::buffer(sent.data() + used, sent.size() - used), ec)
                    : 0;
            const auto& response = parser.get();
            if (!ended && !parser.is_header_done() && (!ec || ec == http::error::need_more)) {
                return expected;  // the header is still coming
            }
            const bool refused =
                !parser.is_header_done() || header > kResponseHeaderLimit ||
                response.result() == http::status::switching_protocols ||
                !framingRelayable(response) ||
                (isInterim(response.result_int()) && (interimBytes += header) > kInterimLimit);
            if (refused) {
                expected.answers.push_back({502, "", true, {}});
                return expected;
            }
            used += header;
            if (isInterim(response.result_int())) {
                expected.answers.push_back(
                    {response.result_int(), "", true, namedInConnection(response)});
                continue;
            }
            if (response.result() == http::status::reset_content && !parser.is_done()) {
                expected.answers.push_back({205, "", true, namedInConnection(response)});
                return expected;
            }
            const bool keep = request.keepAlive && response.keep_alive() && !parser.need_eof();
            Answer answer{response.result_int(), "", true, namedInConnection(response)};
            const bool body =
                readBody(parser, sent, used, ended && exchange.closeNotify, answer.whole);
            answer.body = parser.get().body();
            expected.answers.push_back(std::move(answer));
            if (!body || !expected.answers.back().whole) {
                return expected;
            }
            ++expected.siteAnswered;
            if (!keep) {
                return expected;
            }
            break;
        }
    }
    return expected;
}

// The site: its TLS handshake, its writes, then the end of its stream; what the proxy still
// sends (its close_notify) is read and dropped until the proxy closes. Each write goes in pieces
// the socket takes at once, each noted with the requests the site had then.
void site(tcp::socket socket, const Exchange& exchange, SiteLog& log) {
    ssl::stream<tcp::socket> stream(std::move(socket), g_stage->server);
    boost::system::error_code ec;
    stream.async_handshake(ssl::stream_base::server, yield[ec]);
    size_t requests = 0;
    char scratch[256];
    // Counts the requests the proxy has sent, without waiting.
    const auto takeRequests = [&] {
        boost::system::error_code e;
        stream.next_layer().non_blocking(true, e);
        while (!e) {
            requests += stream.read_some(asio::buffer(scratch), e);
        }
    };
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    ::getsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size);
    constexpr size_t kPiece = 4096;
    for (size_t i = 0; !ec && i < exchange.writes.size(); ++i) {
        const Write& write = exchange.writes[i];
        if (!write.stray) {
            takeRequests();
            const Expectation sofar = expectedAnswers(exchange, log, false);
            if (sofar.open && sofar.siteAnswered == requests) {
                // An answer to the next request, once it has come (or the proxy has gone).
                boost::system::error_code e;
                requests += stream.async_read_some(asio::buffer(scratch), yield[e]);
            }
        }
        for (size_t at = 0; !ec && at < write.bytes.size(); at += kPiece) {
            // Room in the socket for the whole piece: what the proxy has not read yet goes first.
            int queued = 0;
            while (::ioctl(stream.next_layer().native_handle(), SIOCOUTQ, &queued) == 0 &&
                   queued > sendBuffer / 2) {
                asio::steady_timer turn(g_stage->io, std::chrono::steady_clock::duration::zero());
                boost::system::error_code waited;
                turn.async_wait(yield[waited]);
            }
            takeRequests();
            log.pieces.emplace_back(log.bytes.size(), requests);
            const std::string_view piece = std::string_view(write.bytes).substr(at, kPiece);
            log.bytes += piece;
            asio::async_write(stream, asio::buffer(piece.data(), piece.size()), yield[ec]);
        }
    }
    if (!ec && exchange.closeNotify) {
        stream.async_shutdown(yield[ec]);
    }
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    while (!ignored) {
        stream.next_layer().async_read_some(asio::buffer(scratch), yield[ignored]);
    }
}

// The browser: everything the proxy writes, until the proxy closes; `reset`: it closed with a
// reset, not a clean end.
void browser(tcp::socket socket, std::string& received, bool& reset) {
    boost::system::error_code ec;
    char part[16384];
    while (!ec) {
        const size_t n = socket.async_read_some(asio::buffer(part), yield[ec]);
        received.append(part, n);
    }
    reset = ec == asio::error::connection_reset;
}

// Reads the browser's stream as the answers to requests whose HEAD flags are `heads`, in order;
// a body to the end of the stream is whole only when that end is clean, not a reset.
// The stream must hold nothing but HTTP answers, none with a field of the site's hop, an upgrade
// or framing other than the relay writes.
std::vector<Answer> browserAnswers(const std::string& bytes, const std::vector<bool>& heads,
                                   bool cleanEnd) {
    std::vector<Answer> answers;
    size_t used = 0;
    size_t finals = 0;
    while (used < bytes.size()) {
        http::response_parser<http::string_body> parser;
        parser.header_limit(kResponseBufferLimit);
        parser.body_limit(boost::none);
        parser.skip(finals < heads.size() && heads[finals]);
        boost::system::error_code ec;
        used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (!parser.is_header_done()) {
            fail(("the proxy wrote something that is no response: " + ec.message()).c_str(), bytes);
        }
        const auto& response = parser.get();
        if (response.result() == http::status::switching_protocols) {
            fail("an upgrade reached the browser", bytes);
        }
        if (!framingRelayable(response)) {
            fail("framing the browser may read otherwise", bytes);
        }
        for (const auto& field : response) {
            switch (field.name()) {
                case http::field::keep_alive:
                case http::field::proxy_authenticate:
                case http::field::proxy_authentication_info:
                case http::field::proxy_connection:
                case http::field::te:
                case http::field::trailer:
                case http::field::upgrade:
                    fail("a hop-by-hop field of the site reached the browser", bytes);
                case http::field::connection:
                    for (const auto& token : http::token_list(field.value())) {
                        if (!boost::beast::iequals(token, "close") &&
                            !boost::beast::iequals(token, "keep-alive")) {
                            fail("the site's Connection field reached the browser", bytes);
                        }
                    }
                    break;
                default:
                    break;
            }
        }
        Answer answer{response.result_int(), "", true, fieldNames(response),
                      std::string(response.reason())};
        if (!readBody(parser, bytes, used, cleanEnd, answer.whole)) {
            fail("the proxy wrote a body that is no body", bytes);
        }
        answer.body = parser.get().body();
        if (!isInterim(answer.status)) {
            ++finals;
        }
        answers.push_back(std::move(answer));
        if (!answers.back().whole) {
            break;  // the stream ended inside it
        }
    }
    return answers;
}

// What the browser got is, answer by answer, what the site sent by the relay's rules: the same
// statuses, the same decoded bodies (a prefix where the site's body failed or the stream ended),
// none whole that the site's stream cut, none of the fields the site named in Connection, a 502
// where an answer is refused or failed before its first byte or began before the site had its
// request, never more answers.
void checkRelayed(const std::string& received, bool reset, const Exchange& exchange,
                  const SiteLog& log) {
    std::vector<bool> heads;
    for (const RequestSpec& request : exchange.requests) {
        heads.push_back(request.head);
    }
    const std::vector<Answer> browser = browserAnswers(received, heads, !reset);
    const std::vector<Answer> expected = expectedAnswers(exchange, log, true).answers;
    if (browser.size() > expected.size()) {
        fail("more answers than the site and the handler gave", received);
    }
    for (size_t i = 0; i < browser.size(); ++i) {
        const Answer& got = browser[i];
        const Answer& want = expected[i];
        if (got.status != want.status) {
            if (got.status == 502 && !want.whole) {
                continue;  // the site's answer failed before any of it reached the browser
            }
            fail(("answer " + std::to_string(i) + " has status " + std::to_string(got.status) +
                  " where " + std::to_string(want.status) + " was due")
                     .c_str(),
                 received);
        }
        if (want.whole && !got.whole) {
            fail("a response the site sent whole reached the browser cut short", received);
        }
        if (!want.whole && got.whole) {
            fail("a response the site's stream cut reached the browser whole", received);
        }
        if (!want.reason.empty() && got.reason != want.reason) {
            fail(("answer " + std::to_string(i) + " is not the proxy's " + want.reason).c_str(),
                 received);
        }
        const bool bodyAgrees = want.whole && got.whole
                                    ? got.body == want.body
                                    : want.body.compare(0, got.body.size(), got.body) == 0 &&
                                          got.body.size() <= want.body.size();
        if (!bodyAgrees) {
            fail(("answer " + std::to_string(i) + " has another body than the site sent").c_str(),
                 received);
        }
        for (const std::string& named : want.fields) {
            for (const std::string& field : got.fields) {
                if (boost::beast::iequals(field, named)) {
                    fail(("answer " + std::to_string(i) + " has the field " + field +
                          ", which the site named in Connection")
                             .c_str(),
                         received);
                }
            }
        }
    }
}

void serve(const Exchange& exchange) {
    auto [siteSide, proxyUpstream] = sitePair();
    auto [browserSide, proxyClient] = socketPair();
    SiteLog log;
    boost::fibers::fiber siteFiber(std::allocator_arg, FiberStack(), site, std::move(siteSide),
                                   std::cref(exchange), std::ref(log));
    std::string received;
    bool reset = false;
    boost::fibers::fiber browserFiber(std::allocator_arg, FiberStack(), browser,
                                      std::move(browserSide), std::ref(received), std::ref(reset));
    {
        UpstreamStream upstream(ClientStream(std::move(proxyUpstream)), g_stage->client);
        ClientStream client(std::move(proxyClient));
        boost::system::error_code ec;
        upstream.async_handshake(ssl::stream_base::client, yield[ec]);
        if (!ec) {
            ResponseHandler handler(upstream, client, g_stage->settings);
            try {
                std::vector<std::optional<uint32_t>> sequence;
                for (const RequestSpec& request : exchange.requests) {
                    const auto seq = handler.queueRequest(request.keepAlive, request.head);
                    if (!seq || (request.answered &&
                                 !handler.postAnswer(*seq, BadRequest("Refused").response(),
                                                     request.keepAlive))) {
                        break;
                    }
                    sequence.push_back(request.answered ? std::nullopt : seq);
                }
                // Each request goes to the site in its turn, as the handler sends it.
                for (const auto& seq : sequence) {
                    if (!seq) {
                        continue;
                    }
                    if (!handler.awaitTurn(*seq, false)) {
                        break;
                    }
                    asio::async_write(upstream, asio::buffer("R", 1), yield[ec]);
                    handler.doneSending();
                    if (ec) {
                        break;
                    }
                }
            } catch (const std::exception&) {
                handler.abort();
            }
        }
        // The connection's end: the browser and the site see their streams close.
        client.socket().close(ec);
        boost::beast::get_lowest_layer(upstream).socket().close(ec);
    }
    siteFiber.join();
    browserFiber.join();
    checkRelayed(received, reset, exchange, log);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initLogging(LogLevel::fatal);
    g_stage = new Stage;
    preSharedKey(g_stage->client);
    preSharedKey(g_stage->server);
    // The site always ends its stream, so nothing waits for a time-out: a run that stalls is a
    // finding, reported by libFuzzer's time-out (and by the replay test's) long before this.
    g_stage->settings.readTimeout = std::chrono::minutes(10);
    Scheduler::install(g_stage->io);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    serve(exchangeOf(data, size));
    return 0;
}
