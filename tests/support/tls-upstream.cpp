// The test and benchmark TLS upstream.
#include "support/tls-upstream.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <limits>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kPatternSize = 16 * 1024 * 1024;

const std::string& pattern() {
    static const std::string text = [] {
        std::string s(kPatternSize, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<char>('a' + i % 26);
        }
        return s;
    }();
    return text;
}

std::size_t numberAfter(std::string_view target, std::string_view prefix) {
    return static_cast<std::size_t>(std::stoull(std::string(target.substr(prefix.size()))));
}

// Reads and drops until the peer closes or the upstream stops.
template <typename Stream>
void waitUntilClosed(Stream& stream) {
    char scratch[4096];
    boost::system::error_code ec;
    while (!ec) {
        stream.read_some(asio::buffer(scratch), ec);
    }
}

// Waits until the peer's system has acknowledged every byte written (they are in its socket, to be
// read), or the connection has failed.
void waitUntilAcknowledged(tcp::socket& socket) {
    int unacknowledged = 0;
    while (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TlsUpstream::TlsUpstream(const std::string& certFile, const std::string& keyFile)
    : m_tls(asio::ssl::context::tls_server),
      m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    m_tls.use_certificate_chain_file(certFile);
    m_tls.use_private_key_file(keyFile, asio::ssl::context::pem);
    SSL_CTX_set_max_proto_version(m_tls.native_handle(), TLS1_2_VERSION);
    m_port = m_acceptor.local_endpoint().port();
    pattern();
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

TlsUpstream::~TlsUpstream() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
        for (tcp::socket* s : m_open) {
            boost::system::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    boost::system::error_code ignored;
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
    m_acceptThread.join();
    m_acceptor.close(ignored);
    for (auto& t : m_threads) {
        t.join();
    }
}

void TlsUpstream::sendLate(std::string bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::size_t written = m_lateWritten;
    m_late = std::move(bytes);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_stopping || m_lateWritten > written; });
}

std::optional<std::string> TlsUpstream::takeLate() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopping || m_late; });
    std::optional<std::string> bytes = std::move(m_late);
    m_late.reset();
    return m_stopping ? std::nullopt : bytes;
}

std::vector<std::string> TlsUpstream::requestHeaders() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestHeaders;
}

void TlsUpstream::acceptLoop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(m_io);
        m_acceptor.accept(socket, ec);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        if (ec) {
            continue;
        }
        m_threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
}

void TlsUpstream::serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket&> stream(socket, m_tls);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_open.push_back(&socket);
    }
    boost::system::error_code ec;
    // An answer written in parts goes out part by part, as the site wrote it.
    socket.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buffer;
    stream.handshake(asio::ssl::stream_base::server, ec);
    while (!ec) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read_header(stream, buffer, parser, ec);
        if (ec) {
            break;
        }
        const auto& request = parser.get();
        {
            std::ostringstream header;
            header << request.base();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requestHeaders.push_back(header.str());
        }
        const std::string_view target(request.target().data(), request.target().size());
        if (target == "/close") {
            break;  // without reading a body
        }
        if (target == "/refuse-expectation" && request.count(http::field::expect) > 0) {
            // Answered before the body, which the site does not read: it waits for the next
            // request.
            const std::string_view refusal =
                "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
            asio::write(stream, asio::buffer(refusal), ec);
            continue;
        }
        http::read(stream, buffer, parser, ec);
        if (ec) {
            break;
        }
        const bool head = request.method() == http::verb::head;
        const auto sendText = [&](http::status status, std::string body) {
            http::response<http::string_body> response(status, request.version());
            response.set(http::field::server, "tls-upstream");
            response.body() = std::move(body);
            response.prepare_payload();
            response.keep_alive(request.keep_alive());
            http::write(stream, response, ec);
        };
        if (target.rfind("/size/", 0) == 0 || target.rfind("/chunked/", 0) == 0) {
            const bool chunked = target[1] == 'c';
            const std::size_t n =
                std::min(numberAfter(target, chunked ? "/chunked/" : "/size/"), kPatternSize);
            http::response<http::span_body<const char>> response(http::status::ok,
                                                                 request.version());
            response.set(http::field::server, "tls-upstream");
            response.body() = {pattern().data(), n};
            if (chunked) {
                response.chunked(true);
            } else {
                response.content_length(n);
            }
            response.keep_alive(request.keep_alive());
            if (head) {
                http::response_serializer<http::span_body<const char>> serializer(response);
                http::write_header(stream, serializer, ec);
            } else if (chunked && n == 0) {
                // An empty span would go out as a last chunk of its own and then the real one.
                http::response<http::empty_body> empty(http::status::ok, request.version());
                empty.set(http::field::server, "tls-upstream");
                empty.chunked(true);
                empty.keep_alive(request.keep_alive());
                http::write(stream, empty, ec);
            } else {
                http::write(stream, response, ec);
            }
        } else if (target == "/headers") {
            std::ostringstream text;
            text << "target: " << request.target() << "\n";
            for (const auto& field : request) {
                text << field.name_string() << ": " << field.value() << "\n";
            }
            sendText(http::status::ok, text.str());
        } else if (target == "/resumed") {
            sendText(http::status::ok,
                     SSL_session_reused(stream.native_handle()) == 1 ? "yes" : "no");
        } else if (target == "/echo-length" || target == "/refuse-expectation") {
            sendText(http::status::ok, "length=" + std::to_string(request.body().size()));
        } else if (target.rfind("/status/", 0) == 0) {
            http::response<http::empty_body> response(
                static_cast<http::status>(numberAfter(target, "/status/")), request.version());
            response.set(http::field::server, "tls-upstream");
            if (response.result() == http::status::not_modified) {
                response.set(http::field::content_length, "5");
            }
            response.keep_alive(request.keep_alive());
            http::response_serializer<http::empty_body> serializer(response);
            http::write_header(stream, serializer, ec);
        } else if (target == "/slow") {
            // A chunked body in two parts a second apart, as a server pushing events sends it.
            http::response<http::empty_body> response(http::status::ok, request.version());
            response.set(http::field::server, "tls-upstream");
            response.chunked(true);
            response.keep_alive(request.keep_alive());
            http::response_serializer<http::empty_body> serializer(response);
            http::write_header(stream, serializer, ec);
            asio::write(stream, asio::buffer(std::string_view("5\r\nfirst\r\n")), ec);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            asio::write(stream, asio::buffer(std::string_view("6\r\nsecond\r\n0\r\n\r\n")), ec);
        } else if (target == "/raw") {
            asio::write(stream, asio::buffer(request.body()), ec);
        } else if (target == "/late") {
            asio::write(stream, asio::buffer(request.body()), ec);
            std::optional<std::string> late = takeLate();
            if (!late) {
                break;
            }
            asio::write(stream, asio::buffer(*late), ec);
            waitUntilAcknowledged(socket);
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_lateWritten;
            m_changed.notify_all();
        } else if (target == "/cut") {
            asio::write(stream, asio::buffer(request.body()), ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
            waitUntilClosed(socket);
            break;
        } else if (target == "/silent") {
            waitUntilClosed(stream);
            break;
        } else if (target == "/endless-extension" || target == "/endless-trailer") {
            const bool extension = target == "/endless-extension";
            std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            head += extension ? "5;a=" : "0\r\n";
            asio::write(stream, asio::buffer(head), ec);
            std::string filler;
            while (filler.size() < 64 * 1024) {
                filler += extension ? "bbbbbbbbbbbbbbbb" : "X-Trailer: yyyy\r\n";
            }
            for (std::size_t sent = 0; !ec && sent < 64 * 1024 * 1024; sent += filler.size()) {
                asio::write(stream, asio::buffer(filler), ec);
            }
            if (!ec) {
                waitUntilClosed(stream);
            }
            break;
        } else {
            sendText(http::status::not_found, "no such page");
        }
        if (!request.keep_alive()) {
            stream.shutdown(ec);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.remove(&socket);
    boost::system::error_code ignored;
    socket.close(ignored);
}
