// A small HTTP/1.1 server over TLS on 127.0.0.1, thread per connection, standing in for a remote
// site in proxy tests and the proxy benchmark. Paths:
//   /size/N      N body bytes with Content-Length (HEAD: the header alone)
//   /chunked/N   N body bytes, chunked
//   /headers     the request's target and fields as the body, one per line
//   /echo-length the length of the request body as "length=N"
//   /resumed     "yes" when the connection's TLS session was resumed, else "no"
//   /status/N    an empty answer with status N (304 carries a Content-Length all the same)
//   /slow        a chunked body "first", then a second later "second"
//   /raw         the request's body, byte for byte, as the whole answer (a site's own framing)
//   /late        as /raw, then, once the test hands them over (sendLate), more bytes on the same
//                connection (a site whose stray bytes come after the answer); then requests are
//                read on. Split late bytes go in one TLS record of which only the first part is
//                sent at first, the rest once the next request's header has come
//   /cut         as /raw, then the TCP stream ends without a TLS close_notify (a site or a path
//                that cuts the connection)
//   /reset       as /raw, then the TCP connection is reset
//   /idle-close  as /raw, with the TLS stream's end (close_notify) in the same write: a site whose
//                keep-alive time runs out right after its answer; then reads until the proxy goes
//   /deaf        as /raw, then reads raw bytes until the proxy closes the TCP connection: its
//                close_notify is never answered
//   /close       reads the request header and drops the connection without an answer
//   /refuse-expectation
//                417 at once, before the body, to a request with an Expect field (a site that
//                takes no expectation; the body is not read); without one, as /echo-length
//   /early       413 at once, before the body; then what else comes on the connection is read
//                raw, to its end, and kept (bytesAfterEarlyAnswers)
//   /silent      reads the request and never answers; waits until the proxy goes
//   /endless-extension, /endless-trailer
//                a hostile site: a chunked answer whose chunk extension, or whose trailer
//                section, never ends (64 MiB sent, then it waits until the proxy goes)
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TlsUpstream {
public:
    TlsUpstream(const std::string& certFile, const std::string& keyFile);
    ~TlsUpstream();
    uint16_t port() const { return m_port; }
    // Hands bytes to the /late answer that waits for them, once one does; returns when they
    // have reached the proxy (its system has acknowledged them). With `split`, only the first
    // `split` bytes of their TLS record have then reached it.
    void sendLate(std::string bytes, std::size_t split = 0);
    // The request headers the site has read so far, each as parsed (request line and fields).
    std::vector<std::string> requestHeaders();
    // What /early connections have read after their answers, so far.
    std::string bytesAfterEarlyAnswers();
    // Connections being served.
    std::size_t openConnections();

private:
    void acceptLoop();
    void serve(boost::asio::ip::tcp::socket socket);
    // The bytes of sendLate for a /late answer; nothing when the upstream stops first.
    std::optional<std::string> takeLate(std::size_t& split);

    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
    boost::asio::ip::tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::optional<std::string> m_late;  // handed over, not yet taken
    std::size_t m_lateSplit = 0;
    std::size_t m_lateWritten = 0;  // sendLate calls whose bytes have been written
    std::vector<std::string> m_requestHeaders;
    std::string m_afterEarly;
    std::list<boost::asio::ip::tcp::socket*> m_open;
    std::list<std::thread> m_threads;
    std::thread m_acceptThread;
};
