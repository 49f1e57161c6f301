// Fuzzes what a remote site sends the proxy: the relay of one proxied connection
// (ResponseHandler) reads the site's bytes over TLS as the answers to the requests queued on it
// and writes them to the browser. Status lines, headers, fixed-length, chunked and to-the-end
// bodies, interim 1xx answers and trailers all come from the input. One input is, in parts
// (tests/fuzz/fuzz-sections.h):
//   @request [head] [close] [answered]   a forwarded request (a HEAD one, one that ends the
//                                        connection, or one the handler answers itself)
//   @response                            bytes the site writes (one write each)
//   @close-notify                        the site ends with a TLS close_notify, not a bare close
// Without a request part there is one keep-alive GET. The browser must receive HTTP/1.1
// responses, never more final ones than requests, none cut short that the site sent whole; a hang
// is a time-out of the run.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz-sections.h"
#include "log/logging.h"
#include "proxy-settings.h"
#include "proxy-streams.h"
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

struct Exchange {
    std::vector<RequestSpec> requests;
    std::vector<std::string> writes;
    bool closeNotify = false;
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
        } else if (part.name == "response") {
            exchange.writes.emplace_back(part.body);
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

// The site: its TLS handshake, its writes, then the end of its stream; what the proxy still
// sends (its close_notify) is read and dropped until the proxy closes.
void site(tcp::socket socket, const Exchange& exchange) {
    ssl::stream<tcp::socket> stream(std::move(socket), g_stage->server);
    boost::system::error_code ec;
    stream.async_handshake(ssl::stream_base::server, yield[ec]);
    for (size_t i = 0; !ec && i < exchange.writes.size(); ++i) {
        asio::async_write(stream, asio::buffer(exchange.writes[i]), yield[ec]);
    }
    if (!ec && exchange.closeNotify) {
        stream.async_shutdown(yield[ec]);
    }
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    char scratch[4096];
    while (!ignored) {
        stream.next_layer().async_read_some(asio::buffer(scratch), yield[ignored]);
    }
}

// The browser: everything the proxy writes, until the proxy closes.
void browser(tcp::socket socket, std::string& received) {
    boost::system::error_code ec;
    char part[16384];
    while (!ec) {
        const size_t n = socket.async_read_some(asio::buffer(part), yield[ec]);
        received.append(part, n);
    }
}

// A finding: why, and what the browser got, for the report.
[[noreturn]] void fail(const char* why, const std::string& received) {
    std::fprintf(stderr, "%s; the browser received %zu bytes:\n%s\n", why, received.size(),
                 received.c_str());
    std::abort();
}

struct Reading {
    size_t finals = 0;                // final (not interim) responses read
    bool complete = true;             // the stream ends where a response ends
    boost::system::error_code error;  // set when the stream holds something that is no response
};

// Reads a stream as the responses to requests whose HEAD flags are `heads`, in order; a body
// that lasts to the end of the stream ends there.
Reading readResponses(const std::string& bytes, const std::vector<bool>& heads) {
    Reading reading;
    size_t used = 0;
    while (used < bytes.size()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.header_limit(kBufferLimit);
        parser.body_limit(boost::none);
        parser.skip(reading.finals < heads.size() && heads[reading.finals]);
        boost::system::error_code ec;
        while (!parser.is_done() && !ec && used < bytes.size()) {
            used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        }
        if (ec == http::error::need_more) {
            ec = {};
        }
        if (!ec && !parser.is_done()) {
            parser.put_eof(ec);
        }
        if (ec == http::error::partial_message) {
            reading.complete = false;
            return reading;
        }
        if (ec) {
            reading.error = ec;
            return reading;
        }
        const unsigned status = parser.get().result_int();
        if (status < 100 || status >= 200 || status == 101) {
            ++reading.finals;
        }
    }
    return reading;
}

// What the browser got reads as HTTP/1.1 responses, never more final ones than requests; the
// last one may be cut short only where the site's own stream ended inside a response.
void checkRelayed(const std::string& received, const Exchange& exchange) {
    std::vector<bool> heads;
    std::vector<bool> forwardedHeads;
    for (const RequestSpec& request : exchange.requests) {
        heads.push_back(request.head);
        if (!request.answered) {
            forwardedHeads.push_back(request.head);
        }
    }
    const Reading browser = readResponses(received, heads);
    if (browser.error) {
        fail(("the proxy wrote something that is no response: " + browser.error.message()).c_str(),
             received);
    }
    if (browser.finals > exchange.requests.size()) {
        fail("more final responses than requests", received);
    }
    if (!browser.complete) {
        std::string sent;
        for (const std::string& write : exchange.writes) {
            sent += write;
        }
        const Reading site = readResponses(sent, forwardedHeads);
        if (!site.error && site.complete) {
            fail("a response the site sent whole reached the browser cut short", received);
        }
    }
}

void serve(const Exchange& exchange) {
    auto [siteSide, proxyUpstream] = socketPair();
    auto [browserSide, proxyClient] = socketPair();
    boost::fibers::fiber siteFiber(site, std::move(siteSide), std::cref(exchange));
    std::string received;
    boost::fibers::fiber browserFiber(browser, std::move(browserSide), std::ref(received));
    {
        UpstreamStream upstream(ClientStream(std::move(proxyUpstream)), g_stage->client);
        ClientStream client(std::move(proxyClient));
        boost::system::error_code ec;
        upstream.async_handshake(ssl::stream_base::client, yield[ec]);
        if (!ec) {
            ResponseHandler handler(upstream, client, g_stage->settings);
            try {
                for (const RequestSpec& request : exchange.requests) {
                    const auto seq = handler.queueRequest(request.keepAlive, request.head);
                    if (!seq || (request.answered &&
                                 !handler.postAnswer(*seq, BadRequest("Refused").response(),
                                                     request.keepAlive))) {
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
    checkRelayed(received, exchange);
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
    boost::fibers::use_scheduling_algorithm<Scheduler>(g_stage->io);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    serve(exchangeOf(data, size));
    return 0;
}
