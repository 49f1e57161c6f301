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
//   /close       reads the request and drops the connection without an answer
//   /silent      reads the request and never answers; waits until the proxy goes
//   /endless-extension, /endless-trailer
//                a hostile site: a chunked answer whose chunk extension, or whose trailer
//                section, never ends (64 MiB sent, then it waits until the proxy goes)
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

class TlsUpstream {
public:
    TlsUpstream(const std::string& certFile, const std::string& keyFile);
    ~TlsUpstream();
    uint16_t port() const { return m_port; }

private:
    void acceptLoop();
    void serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
    boost::asio::ip::tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::list<boost::asio::ip::tcp::socket*> m_open;
    std::list<std::thread> m_threads;
    std::thread m_acceptThread;
};
