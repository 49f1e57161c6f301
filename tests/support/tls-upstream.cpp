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

#include <openssl/bio.h>
#include <openssl/ssl.h>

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

// Bodies of /size and /chunked are capped at 16 MiB; any larger N is clamped to this size.
constexpr std::size_t kPatternSize = 16 * 1024 * 1024;

// The text is built once, on the first call. Byte i is 'a' + i % 26, so byte 27 is 'b'. The
// constructor calls this up front, so the first request does not pay for building 16 MiB.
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

// Parses the digits that follow the prefix; for example, "/size/4096" gives 4096.
std::size_t numberAfter(std::string_view target, std::string_view prefix) {
    return static_cast<std::size_t>(std::stoull(std::string(target.substr(prefix.size()))));
}

// Reads and drops until the peer closes or the upstream stops.
template <typename Stream>
void waitUntilClosed(Stream& stream) {
    char scratch[4096];
    boost::system::error_code ec;
    // Any error ends the loop, including the peer's end of stream, a shutdown from the destructor
    // or a TLS failure.
    while (!ec) {
        stream.read_some(asio::buffer(scratch), ec);
    }
}

// Waits until the peer's system has acknowledged every byte written (they are in its socket, to be
// read), or the connection has failed.
void waitUntilAcknowledged(tcp::socket& socket) {
    // On Linux, SIOCOUTQ reports the send-queue bytes the peer has not yet acknowledged. The loop
    // polls every millisecond until the count reaches zero or the ioctl fails.
    int unacknowledged = 0;
    while (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The TLS record of `bytes`, made on the connection's session but not sent: the record goes to a
// memory buffer in place of the connection's own. With `closing`, the close_notify follows it.
std::string sealRecord(SSL* ssl, const std::string& bytes, bool closing = false) {
    // SSL_set0_wbio frees the BIO it replaces, so the socket BIO gets an extra reference first.
    // Putting it back at the end frees the memory BIO and returns that reference to the session.
    BIO* const wire = SSL_get_wbio(ssl);
    BIO_up_ref(wire);
    BIO* const memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, memory);
    // Sealing advances the session's record sequence. The bytes must therefore reach the peer
    // before any later record on this stream, or the peer rejects the order.
    SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (closing) {
        SSL_shutdown(ssl);
    }
    // Everything pending in the memory BIO is copied out: the data record, plus the close_notify
    // record when closing.
    std::string record(static_cast<std::size_t>(BIO_ctrl_pending(memory)), '\0');
    BIO_read(memory, record.data(), static_cast<int>(record.size()));
    SSL_set0_wbio(ssl, wire);
    return record;
}

}  // namespace

TlsUpstream::TlsUpstream(const std::string& certFile, const std::string& keyFile)
    : m_tls(asio::ssl::context::tls_server),
      m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    m_tls.use_certificate_chain_file(certFile);
    m_tls.use_private_key_file(keyFile, asio::ssl::context::pem);
    // The server offers nothing above TLS 1.2, matching the client contexts made for the tests.
    SSL_CTX_set_max_proto_version(m_tls.native_handle(), TLS1_2_VERSION);
    m_port = m_acceptor.local_endpoint().port();
    pattern();
    // The accept thread starts last, so it only ever sees fully set-up members.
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
    // The accept thread must be joined before m_threads is walked, because that thread appends to
    // the list.
    m_acceptThread.join();
    m_acceptor.close(ignored);
    for (auto& t : m_threads) {
        t.join();
    }
}

// Returns once m_lateWritten passes the count seen on entry, meaning some /late answer has written
// and had acknowledged these bytes, or once the upstream is stopping.
void TlsUpstream::sendLate(std::string bytes, std::size_t split) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::size_t written = m_lateWritten;
    m_late = std::move(bytes);
    m_lateSplit = split;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_stopping || m_lateWritten > written; });
}

// Blocks until bytes are handed over or stopping begins. It always clears the pending bytes, so
// each sendLate feeds exactly one /late answer.
std::optional<std::string> TlsUpstream::takeLate(std::size_t& split) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopping || m_late; });
    std::optional<std::string> bytes = std::move(m_late);
    m_late.reset();
    split = m_lateSplit;
    return m_stopping ? std::nullopt : bytes;
}

std::vector<std::string> TlsUpstream::requestHeaders() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestHeaders;
}

std::string TlsUpstream::bytesAfterEarlyAnswers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_afterEarly;
}

std::size_t TlsUpstream::openConnections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open.size();
}

void TlsUpstream::acceptLoop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(m_io);
        // The lock is taken after accept returns, so a stop during accept is seen here, and that
        // connection is dropped unserved.
        m_acceptor.accept(socket, ec);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        if (ec) {
            continue;
        }
        // The socket moves into the connection's own thread, which only the destructor joins.
        m_threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
}

void TlsUpstream::serve(tcp::socket socket) {
    // The TLS stream wraps the socket by reference. Raw writes and reads on socket below therefore
    // bypass TLS, and socket.close at the end tears down both.
    asio::ssl::stream<tcp::socket&> stream(socket, m_tls);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        // The socket is registered so the destructor can shut it down. If stopping has already
        // begun, the connection is never served.
        m_open.push_back(&socket);
    }
    boost::system::error_code ec;
    // An answer written in parts goes out part by part, as the site wrote it.
    socket.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buffer;
    stream.handshake(asio::ssl::stream_base::server, ec);
    while (!ec) {
        http::request_parser<http::string_body> parser;
        // The body size is unlimited, so /echo-length can count uploads of any size.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // Only the header is read first, so some targets can answer, or drop the connection,
        // before the body arrives.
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
        // Breaking here skips the body and any answer. The closing code then closes the TCP socket
        // without a TLS close_notify.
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
        if (target == "/early") {
            const std::string_view refusal =
                "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
            asio::write(stream, asio::buffer(refusal), ec);
            // Bytes the parser already buffered past the header are counted first, then everything
            // read raw afterwards.
            std::string got(static_cast<const char*>(buffer.data().data()), buffer.size());
            buffer.consume(buffer.size());
            char scratch[4096];
            while (!ec) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_afterEarly += got;
                }
                got.assign(scratch, stream.read_some(asio::buffer(scratch), ec));
            }
            break;
        }
        // The body is read into the same parser and buffer, continuing after the header.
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
            // The second character tells "/chunked/" ('c') apart from "/size/" ('s').
            const bool chunked = target[1] == 'c';
            // For example, /size/100000000 is clamped to 16777216.
            const std::size_t n =
                std::min(numberAfter(target, chunked ? "/chunked/" : "/size/"), kPatternSize);
            http::response<http::span_body<const char>> response(http::status::ok,
                                                                 request.version());
            response.set(http::field::server, "tls-upstream");
            // The span points into the shared pattern, so no body bytes are copied per request.
            response.body() = {pattern().data(), n};
            if (chunked) {
                response.chunked(true);
            } else {
                response.content_length(n);
            }
            response.keep_alive(request.keep_alive());
            if (head) {
                // write_header sends the status line and fields, including Content-Length or
                // chunked encoding, but no body, as a HEAD answer needs.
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
            // Only the header is written, so no body follows this Content-Length of 5.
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
            // The chunks are written raw after the header, so each reaches the client on its own.
            asio::write(stream, asio::buffer(std::string_view("5\r\nfirst\r\n")), ec);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            asio::write(stream, asio::buffer(std::string_view("6\r\nsecond\r\n0\r\n\r\n")), ec);
        } else if (target == "/raw") {
            // The answer is the request body with nothing added, so the test's body must carry its
            // own status line and framing.
            asio::write(stream, asio::buffer(request.body()), ec);
        } else if (target == "/late") {
            asio::write(stream, asio::buffer(request.body()), ec);
            std::size_t split = 0;
            // Blocks until sendLate hands bytes over. Nothing means the upstream is stopping.
            std::optional<std::string> late = takeLate(split);
            if (!late) {
                break;
            }
            std::string rest;
            if (split > 0) {
                // The record is already encrypted, so its first split bytes go straight to the
                // socket. For example, split 10 sends 10 bytes now and keeps the rest for after
                // the next request's header.
                const std::string record = sealRecord(stream.native_handle(), *late);
                asio::write(socket, asio::buffer(record.data(), split), ec);
                rest = record.substr(split);
            } else {
                asio::write(stream, asio::buffer(*late), ec);
            }
            // m_lateWritten is counted only after the peer acknowledges the bytes, so sendLate
            // returns once they have reached the proxy.
            waitUntilAcknowledged(socket);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_lateWritten;
                m_changed.notify_all();
            }
            if (split > 0) {
                http::request_parser<http::empty_body> next;
                // The next request's header is read through TLS before the rest of the half-sent
                // record goes out. Its body, if any, is never read, because the connection only
                // drains after this.
                http::read_header(stream, buffer, next, ec);
                asio::write(socket, asio::buffer(rest), ec);
                waitUntilClosed(socket);
                break;
            }
        } else if (target == "/idle-close") {
            // The data record and the close_notify go out in one raw write, so both arrive
            // together.
            const std::string records = sealRecord(stream.native_handle(), request.body(), true);
            asio::write(socket, asio::buffer(records), ec);
            waitUntilClosed(socket);
            break;
        } else if (target == "/deaf") {
            asio::write(stream, asio::buffer(request.body()), ec);
            waitUntilClosed(socket);
            break;
        } else if (target == "/reset") {
            asio::write(stream, asio::buffer(request.body()), ec);
            waitUntilAcknowledged(socket);
            // A zero linger timeout makes the closing code reset the connection. Waiting for the
            // acknowledgement first ensures the body reached the peer before the reset.
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            break;  // the close below resets the connection
        } else if (target == "/cut") {
            asio::write(stream, asio::buffer(request.body()), ec);
            // shutdown_send sends a TCP FIN with no TLS close_notify before it.
            socket.shutdown(tcp::socket::shutdown_send, ec);
            waitUntilClosed(socket);
            break;
        } else if (target == "/silent") {
            // Reads go through TLS, so a client's close_notify ends the wait as well as a TCP
            // close.
            waitUntilClosed(stream);
            break;
        } else if (target == "/endless-extension" || target == "/endless-trailer") {
            const bool extension = target == "/endless-extension";
            std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            // The extension variant opens a chunk of size 5 whose extension never ends. The
            // trailer variant sends the last chunk, then trailer fields that never end.
            head += extension ? "5;a=" : "0\r\n";
            asio::write(stream, asio::buffer(head), ec);
            std::string filler;
            // The filler grows to at least 64 KiB: 4096 copies of the 16-byte string make 65536
            // bytes, while 3856 copies of the 17-byte field make 65552 bytes.
            while (filler.size() < 64 * 1024) {
                filler += extension ? "bbbbbbbbbbbbbbbb" : "X-Trailer: yyyy\r\n";
            }
            // Writes filler until about 64 MiB is out, or until the proxy stops reading and a
            // write fails.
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
            // Without keep-alive, the TLS stream is shut down, sending close_notify, before the
            // connection ends.
            stream.shutdown(ec);
            break;
        }
    }
    // The socket is unregistered under the lock before it closes, so the destructor never shuts
    // down a socket that has already been closed.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.remove(&socket);
    boost::system::error_code ignored;
    socket.close(ignored);
}
