// The local proxy end to end: curl (or a raw socket) as the browser, the proxy server with the
// connection handler and a keeper of ordinary TLS contexts, and a TLS upstream on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <optional>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "support/child-process.h"
#include "support/log-capture.h"
#include "connection-handler.h"
#include "server.h"
#include "session-resumption.h"
#include "support/test-keeper.h"
#include "support/test-pki.h"
#include "support/tls-upstream.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

const std::string kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I=";
const std::string kLogin = "chrome-extension://ext/login.html";
const std::string kError = "chrome-extension://ext/error.html";

std::string patternOf(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

// Resident memory of this process, the proxy's included.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The highest resident memory seen while it lives, sampled every few milliseconds.
class ResidentPeak {
public:
    ResidentPeak() : m_base(residentBytes()), m_thread([this] { sample(); }) {}
    ~ResidentPeak() { stop(); }
    // Growth over the resident size at construction.
    std::size_t growth() {
        stop();
        return m_peak > m_base ? m_peak - m_base : 0;
    }

private:
    void sample() {
        while (!m_stop) {
            m_peak = std::max<std::size_t>(m_peak, residentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::size_t m_base;
    std::atomic<std::size_t> m_peak{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Reads until the peer closes, for at most `limit`; `closed` tells whether it did, `error` (when
// given) how: 0 for a clean end, else the errno of the failed read (ECONNRESET for a reset).
std::string readUntilClosed(tcp::socket& s, bool& closed,
                            std::chrono::milliseconds limit = std::chrono::seconds(5),
                            int* error = nullptr) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        if (error != nullptr) {
            *error = n == 0 ? 0 : errno;
        }
        return out;
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Answer {
    unsigned status = 0;
    std::string reason;
    std::string location;
    std::string connection;
    std::string body;
};

// Splits a byte stream of responses; head[i] marks an answer to HEAD.
std::vector<Answer> parseAnswers(const std::string& bytes, const std::vector<bool>& head = {}) {
    std::vector<Answer> answers;
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
    while (buffer.size() > 0) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.header_limit(std::numeric_limits<std::uint32_t>::max());
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (answers.size() < head.size() && head[answers.size()]) {
            parser.skip(true);
        }
        beast::error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        if (ec == http::error::need_more) {
            parser.put_eof(ec);
        }
        if (ec || !parser.is_done()) {
            ADD_FAILURE() << "unparsable answer: " << ec.message();
            break;
        }
        buffer.consume(used);
        const auto& m = parser.get();
        Answer a;
        a.status = m.result_int();
        a.reason = std::string(m.reason());
        a.location = std::string(m[http::field::location]);
        a.connection = std::string(m[http::field::connection]);
        a.body = m.body();
        answers.push_back(std::move(a));
    }
    return answers;
}

// Polls until `done` holds, for at most a generous 20 s; whether it came to hold.
template <typename Done>
bool waitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = new TestPki(makeTestPki()); }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }

    void SetUp() override {
        m_upstream = std::make_unique<TlsUpstream>(s_pki->ecCert, s_pki->ecKey);
    }

    // openssl s_server -WWW on a free loopback port (set in `port`), serving page.html over TLS
    // 1.2 with the RSA certificate and `extra` options.
    static std::unique_ptr<ChildProcess> startWwwServer(uint16_t& port,
                                                        const std::vector<std::string>& extra) {
        {
            asio::io_context io;
            tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            port = probe.local_endpoint().port();
        }
        {
            std::ofstream page(s_pki->dir + "/page.html");
            page << "<html>through the proxy</html>";
        }
        std::vector<std::string> argv{
            "openssl",     "s_server", "-accept",      "127.0.0.1:" + std::to_string(port),
            "-WWW",        "-cert",    s_pki->rsaCert, "-key",
            s_pki->rsaKey, "-tls1_2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(argv, s_pki->dir);
    }

    void TearDown() override {
        if (m_server) {
            m_server->stop();
        }
        m_server.reset();
        m_handler.reset();
        m_upstream.reset();
    }

    void startProxy(ProxySettings settings = {}, std::size_t maxConnections = 0) {
        m_handler = std::make_unique<ConnectionHandler>(kSecret, m_keeper, settings);
        m_handler->setPaths(kLogin, kError);
        ConnectionHandler* handler = m_handler.get();
        m_server = std::make_unique<Server>([handler](tcp::socket s) { (*handler)(std::move(s)); },
                                            [handler] { handler->shutdown(); },
                                            [handler] { return handler->makeRoom(); });
        m_server->setMaxConnections(maxConnections);
        m_server->start();
    }

    void trustUpstream(uint16_t port, const std::string& ca = "") {
        m_keeper.set("localhost", port, makeClientContext(ca.empty() ? s_pki->caCert : ca));
    }

    std::string site(const std::string& path, uint16_t port = 0) const {
        return "http://localhost:" + std::to_string(port != 0 ? port : m_upstream->port()) + path;
    }

    // curl as the browser; returns the status line code and the body.
    Answer curl(const std::string& url, std::vector<std::string> extra = {},
                bool withSecret = true) {
        const std::string bodyFile = s_pki->dir + "/curl-body";
        const std::string headerFile = s_pki->dir + "/curl-head";
        std::vector<std::string> argv = {"curl",
                                         "-s",
                                         "-S",
                                         "-x",
                                         "http://127.0.0.1:" + std::to_string(m_server->port()),
                                         "-o",
                                         bodyFile,
                                         "-D",
                                         headerFile,
                                         "-w",
                                         "%{http_code}"};
        if (withSecret) {
            argv.push_back("-H");
            argv.push_back("X-Tvlink-Proxy-Auth: " + kSecret);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        ChildProcess child(argv);
        Answer a;
        a.status = static_cast<unsigned>(std::stoul("0" + child.finish()));
        a.body = readFile(bodyFile);
        const std::string head = readFile(headerFile);
        a.reason = head.substr(0, head.find('\r'));
        const auto loc = head.find("Location: ");
        if (loc != std::string::npos) {
            a.location = head.substr(loc + 10, head.find('\r', loc) - loc - 10);
        }
        return a;
    }

    tcp::socket connect(asio::io_context& io) const {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_server->port()));
        return s;
    }

    // Writes request bytes on a fresh connection and reads until the proxy closes it.
    std::string exchange(const std::string& requests) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_server->port()));
        asio::write(s, asio::buffer(requests));
        std::string out;
        beast::error_code ec;
        char buf[65536];
        for (;;) {
            const std::size_t n = s.read_some(asio::buffer(buf), ec);
            out.append(buf, n);
            if (ec) {
                break;
            }
        }
        return out;
    }

    std::string get(const std::string& path, const std::string& extra = "") const {
        return "GET " + site(path) +
               " HTTP/1.1\r\nHost: localhost:" + std::to_string(m_upstream->port()) +
               "\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\n" + extra + "\r\n";
    }

    static TestPki* s_pki;
    TestKeeper m_keeper;
    std::unique_ptr<TlsUpstream> m_upstream;
    std::unique_ptr<ConnectionHandler> m_handler;
    std::unique_ptr<Server> m_server;
};

TestPki* ProxyTest::s_pki = nullptr;

}  // namespace

TEST_F(ProxyTest, PageReturnsOverRsaAndEcdsaUpstreams) {
    startProxy();
    TlsUpstream rsa(s_pki->rsaCert, s_pki->rsaKey);
    for (const uint16_t port : {m_upstream->port(), rsa.port()}) {
        SCOPED_TRACE(port);
        trustUpstream(port);
        const Answer a = curl(site("/size/1000", port));
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.body, patternOf(1000));
    }
}

TEST_F(ProxyTest, OpensslWwwServerPageReturns) {
    uint16_t port = 0;
    const auto sServer = startWwwServer(port, {});
    ASSERT_TRUE(sServer->waitForLine("ACCEPT"));
    startProxy();
    trustUpstream(port);
    const Answer a = curl(site("/page.html", port));
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "<html>through the proxy</html>");
}

TEST_F(ProxyTest, AuthenticationFailuresRedirectToTheErrorPage) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string url =
        "?url=http://localhost:" + std::to_string(m_upstream->port()) + "&errorCode=1";
    const Answer none = curl(site("/size/10"), {}, false);
    EXPECT_EQ(none.status, 307u);
    EXPECT_EQ(none.reason, "HTTP/1.1 307 No proxy auth data");
    EXPECT_EQ(none.location, kError + url);
    // curl sends an empty field for "Name;".
    for (const std::string& wrong :
         {"X-Tvlink-Proxy-Auth: " + kSecret + "x",
          "X-Tvlink-Proxy-Auth: " + kSecret.substr(0, kSecret.size() - 1) + "A",
          std::string("X-Tvlink-Proxy-Auth;")}) {
        const Answer a = curl(site("/size/10"), {"-H", wrong}, false);
        EXPECT_EQ(a.status, 307u);
        EXPECT_EQ(a.reason, "HTTP/1.1 307 Wrong proxy auth data");
    }
}

TEST_F(ProxyTest, PageTextsOutliveTheCallerCopies) {
    startProxy();
    {
        std::string login = "chrome-extension://other/login.html";
        std::string error = "chrome-extension://other/error.html";
        m_handler->setPaths(login, error);
        login.assign(login.size(), 'x');
        error.assign(error.size(), 'x');
    }
    const Answer a = curl(site("/size/10"), {}, false);
    EXPECT_EQ(a.status, 307u);
    EXPECT_EQ(a.location, "chrome-extension://other/error.html?url=http://localhost:" +
                              std::to_string(m_upstream->port()) + "&errorCode=1");
}

TEST_F(ProxyTest, AnswerWithoutSecretIsByteExact) {
    startProxy();
    const std::string port = std::to_string(m_upstream->port());
    const std::string bytes =
        exchange("GET http://localhost:" + port + "/x HTTP/1.1\r\nHost: localhost:" + port +
                 "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bytes,
              "HTTP/1.1 307 No proxy auth data\r\nContent-Length: 0\r\nServer: "
              "tvlink/6.1.1\r\nLocation: " +
                  kError + "?url=http://localhost:" + port +
                  "&errorCode=1\r\nConnection: close\r\n\r\n");
}

TEST_F(ProxyTest, SetUpFailuresAndTheirAnswers) {
    startProxy();
    const std::string port = std::to_string(m_upstream->port());
    // No context for a reachable site: the login page.
    const Answer missing = curl(site("/a"));
    EXPECT_EQ(missing.status, 307u);
    EXPECT_EQ(missing.location, kLogin + "#http://localhost:" + port);
    // A chain the context does not trust: errorCode 2.
    trustUpstream(m_upstream->port(), s_pki->otherCaCert);
    const Answer untrusted = curl(site("/a"));
    EXPECT_EQ(untrusted.status, 307u);
    EXPECT_EQ(untrusted.reason, "HTTP/1.1 307 Temporary Redirect");
    EXPECT_EQ(untrusted.location, kError + "?url=http://localhost:" + port + "&errorCode=2");
    // Origin-form targets, a tunnel's among them, are refused before anything else.
    const auto answers = parseAnswers(
        exchange("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
                 "CONNECT localhost:443 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 400u);
    EXPECT_EQ(answers[0].reason, "Wrong URI: no scheme");
    EXPECT_EQ(answers[1].reason, "Wrong URI: no scheme");
    EXPECT_EQ(answers[1].connection, "close");
}

TEST_F(ProxyTest, UnreachableTargetEndsTheConnectionUnansweredAndIsLogged) {
    LogCapture log;
    startProxy();
    uint16_t closed = 0;
    {
        asio::io_context io;
        tcp::acceptor unused(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed = unused.local_endpoint().port();
    }
    // With or without a context: the connect comes first, so never the login redirect, and no
    // answer at all; the following request on the connection is not read.
    for (const bool withContext : {false, true}) {
        if (withContext) {
            trustUpstream(closed);
        }
        const std::string request = "GET " + site("/a", closed) +
                                    " HTTP/1.1\r\nHost: x\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                                    "\r\n\r\n";
        EXPECT_EQ(exchange(request + get("/size/3")), "") << withContext;
    }
    EXPECT_EQ(curl(site("/size/3")).status, 307u);  // the proxy goes on serving
    m_server->stop();
    m_server.reset();
    const std::string text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find("[error] Connection refused"); at != std::string::npos;
         at = text.find("[error] Connection refused", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << text;
}

TEST_F(ProxyTest, KeepAliveRequestAfterAFailedOneIsServed) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string port = std::to_string(m_upstream->port());
    const auto answers =
        parseAnswers(exchange("GET " + site("/size/3") + " HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                              get("/size/4", "Connection: close\r\n")));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 307u);
    EXPECT_EQ(answers[1].status, 200u);
    EXPECT_EQ(answers[1].body, "abcd");
}

TEST_F(ProxyTest, HostFieldChecksAnswer400) {
    startProxy();
    trustUpstream(m_upstream->port());
    for (const std::string& host :
         std::vector<std::string>{"site:65536", "site:", "[::1]:8443", "site:8x"}) {
        SCOPED_TRACE(host);
        const Answer a = curl(site("/size/1"), {"-H", "Host: " + host});
        EXPECT_EQ(a.status, 400u);
        EXPECT_EQ(a.reason, "HTTP/1.1 400 Wrong port value in HTTP header Host field");
    }
}

TEST_F(ProxyTest, ForwardedHeaderIsRewrittenAndStripped) {
    startProxy();
    trustUpstream(m_upstream->port());
    for (const std::string host : {"site:443", "site", "site:0443", "site:8443"}) {
        const Answer a = curl(site("/headers"),
                              {"-H", "Host: " + host, "-H", "User-Agent: Mozilla/5.0", "-H",
                               "Connection: X-Hop", "-H", "X-Hop: 1", "-H", "Proxy-Connection: x"});
        ASSERT_EQ(a.status, 200u);
        EXPECT_NE(a.body.find("User-Agent: Mozilla/5.0 TavinelLink/6.1.1\n"), std::string::npos)
            << a.body;
        EXPECT_EQ(a.body.find("target: /headers\n"), 0u) << a.body;
        for (const std::string& stripped : std::vector<std::string>{"X-Tvlink-Proxy-Auth", "X-Hop",
                                                                    "Proxy-Connection", kSecret}) {
            EXPECT_EQ(a.body.find(stripped), std::string::npos) << a.body;
        }
    }
    const Answer plain = curl(site("/headers"), {"-A", ""});
    EXPECT_NE(plain.body.find("User-Agent: TavinelLink/6.1.1\n"), std::string::npos) << plain.body;
}

// A site that closes its connection instead of answering, before or in the middle of an upload:
// the browser gets a 502, and the log says why at the default level.
TEST_F(ProxyTest, UpstreamThatDiesGives502) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string upload = s_pki->dir + "/upload-10mb";
    {
        std::ofstream out(upload, std::ios::binary);
        out << patternOf(10 * 1000 * 1000);
    }
    for (const bool uploading : {false, true}) {
        SCOPED_TRACE(uploading ? "in the middle of an upload" : "before answering");
        LogCapture log;
        std::vector<std::string> options;
        if (uploading) {
            options = {"-H", "Expect:", "--data-binary", "@" + upload};
        }
        const Answer a = curl(site("/close"), options);
        EXPECT_EQ(a.status, 502u);
        EXPECT_EQ(a.reason, "HTTP/1.1 502 Connection closed");
        // Written, before the 502, by whichever side of the relay saw the site go first.
        EXPECT_NE(log.text().find("browser gets a 502"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
    }
}

TEST_F(ProxyTest, RemovedContextGives502OnTheNextRequest) {
    startProxy();
    trustUpstream(m_upstream->port());
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_server->port()));
    asio::write(s, asio::buffer(get("/size/2")));
    beast::flat_buffer buffer;
    http::response<http::string_body> first;
    http::read(s, buffer, first);
    EXPECT_EQ(first.body(), "ab");
    m_keeper.remove("localhost", m_upstream->port());
    asio::write(s, asio::buffer(get("/size/2")));
    http::response<http::string_body> second;
    http::read(s, buffer, second);
    EXPECT_EQ(second.result_int(), 502u);
    EXPECT_EQ(second.reason(), "Connection closed");
}

TEST_F(ProxyTest, PipelinedAnswersKeepRequestOrder) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string port = std::to_string(m_upstream->port());
    const std::string twoHosts =
        "GET " + site("/headers") +
        " HTTP/1.1\r\nHost: a\r\nHost: b\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\n\r\n";
    const auto answers = parseAnswers(
        exchange(get("/size/10") + twoHosts + get("/chunked/20", "Connection: close\r\n")));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 200u);
    EXPECT_EQ(answers[0].body, patternOf(10));
    EXPECT_EQ(answers[1].status, 400u);
    EXPECT_EQ(answers[1].reason, "There must be exactly one Host field in HTTP header");
    EXPECT_EQ(answers[2].status, 200u);
    EXPECT_EQ(answers[2].body, patternOf(20));
    EXPECT_EQ(answers[2].connection, "close");
}

TEST_F(ProxyTest, BodilessAnswersKeepTheConnectionInStep) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string head = "HEAD " + site("/size/1000") +
                             " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                             "\r\n\r\n";
    const std::string chunkedHead =
        "HEAD " + site("/chunked/1000") +
        " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\n\r\n";
    const std::string bytes =
        exchange(head + chunkedHead + get("/status/204") + get("/status/304") +
                 get("/size/5", "Connection: close\r\n"));
    const auto answers = parseAnswers(bytes, {true, true});
    ASSERT_EQ(answers.size(), 5u) << bytes;
    EXPECT_EQ(answers[0].status, 200u);
    EXPECT_EQ(answers[1].status, 200u);
    EXPECT_EQ(answers[2].status, 204u);
    EXPECT_EQ(answers[3].status, 304u);
    EXPECT_EQ(answers[4].body, "abcde");
    EXPECT_NE(bytes.find("Content-Length: 1000\r\n"), std::string::npos);
    // No chunk terminator after the header of a chunked answer to HEAD.
    EXPECT_NE(bytes.find("Transfer-Encoding: chunked\r\n\r\nHTTP/1.1 204"), std::string::npos)
        << bytes;
    const Answer curlHead = curl(site("/size/1000"), {"-I"});
    EXPECT_EQ(curlHead.status, 200u);
}

TEST_F(ProxyTest, LargeBodiesStreamBothWays) {
    startProxy();
    trustUpstream(m_upstream->port());
    const Answer big = curl(site("/size/10000000"));
    EXPECT_EQ(big.status, 200u);
    EXPECT_EQ(big.body.size(), 10000000u);
    EXPECT_TRUE(big.body == patternOf(10000000));
    const Answer chunked = curl(site("/chunked/3000000"));
    EXPECT_EQ(chunked.status, 200u);
    EXPECT_TRUE(chunked.body == patternOf(3000000));
    const std::string upload = s_pki->dir + "/upload";
    {
        std::ofstream out(upload, std::ios::binary);
        out << patternOf(2 * 1024 * 1024);
    }
    const Answer posted =
        curl(site("/echo-length"), {"-H", "Expect:", "--data-binary", "@" + upload});
    EXPECT_EQ(posted.status, 200u);
    EXPECT_TRUE(posted.body == "length=2097152") << posted.body.substr(0, 100);
}

// Reads until `text` has arrived, the peer closes or `limit` passes; what was read.
std::string readUntilText(tcp::socket& s, const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[65536];
    while (out.find(text) == std::string::npos) {
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// An upload whose client waits for "100 Continue" before its body: the proxy gives the 100
// itself, in its place among the answers, holds the header back until the body has begun, and the
// site gets the upload without the expectation. So the site cannot answer (417, say) while the
// client holds the body back, and no next request of the client's goes to the site as the body,
// the proxy secret with it. A first chunk line over the bound is still refused before anything
// reaches the site.
TEST_F(ProxyTest, UploadExpectingContinueGetsIt) {
    startProxy();
    trustUpstream(m_upstream->port());
    struct Case {
        const char* what;
        std::string before;  // requests sent ahead on the same connection
        std::string path;
        std::string body;
        std::vector<unsigned> statuses;  // of the answers after `before`'s
        std::string last;                // the last answer's body, or its reason
        std::string framing = "Transfer-Encoding: chunked";
        std::string expect = "100-continue";
    };
    const Case cases[] = {
        {"alone", "", "/echo-length", "5\r\nhello\r\n0\r\n\r\n", {100, 200}, "length=5"},
        {"behind an answer on its way",
         get("/size/100000"),
         "/echo-length",
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         {100, 200},
         "length=11"},
        {"the site's view", "", "/headers", "5\r\nhello\r\n0\r\n\r\n", {100, 200}, ""},
        {"a long first chunk line",
         "",
         "/echo-length",
         "5;" + std::string(70000, 'e') + "\r\nhello\r\n0\r\n\r\n",
         {100, 400},
         "Chunk line too long"},
        {"with a length, to a site that refuses expectations",
         "",
         "/refuse-expectation",
         "hello",
         {100, 200},
         "length=5",
         "Content-Length: 5"},
        {"with a length, behind an answer on its way",
         get("/size/100000"),
         "/refuse-expectation",
         "hello world",
         {100, 200},
         "length=11",
         "Content-Length: 11"},
        {"with a length, the site's view",
         "",
         "/headers",
         "hello",
         {100, 200},
         "",
         "Content-Length: 5"},
        {"listed with another expectation, the site's view",
         "",
         "/headers",
         "hello",
         {100, 200},
         "",
         "Content-Length: 5",
         "100-Continue, x-other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        tcp::socket s = connect(io);
        asio::write(s, asio::buffer(c.before + "PUT " + site(c.path) +
                                    " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " +
                                    kSecret + "\r\n" + c.framing + "\r\nExpect: " + c.expect +
                                    "\r\nConnection: close\r\n\r\n"));
        std::string bytes = readUntilText(s, "HTTP/1.1 100 Continue\r\n\r\n");
        if (bytes.find("HTTP/1.1 100 Continue\r\n\r\n") == std::string::npos) {
            ADD_FAILURE() << "no 100 Continue before the body: " << bytes.substr(0, 300);
            continue;
        }
        beast::error_code ec;
        asio::write(s, asio::buffer(c.body), ec);
        bool closed = false;
        bytes += readUntilClosed(s, closed, std::chrono::seconds(20));
        auto answers = parseAnswers(bytes);
        const std::size_t ahead = c.before.empty() ? 0 : 1;
        ASSERT_EQ(answers.size(), ahead + c.statuses.size()) << bytes.substr(0, 300);
        if (ahead > 0) {
            EXPECT_EQ(answers[0].body, patternOf(100000));  // whole before the 100
        }
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            EXPECT_EQ(answers[ahead + i].status, c.statuses[i]) << i;
        }
        const Answer& last = answers.back();
        if (c.path == "/headers") {
            EXPECT_NE(last.body.find("\n" + c.framing + "\n"), std::string::npos) << last.body;
            // Other expectations are the site's to meet.
            EXPECT_EQ(last.body.find("ontinue"), std::string::npos) << last.body;
            EXPECT_EQ(last.body.find("Expect") != std::string::npos,
                      c.expect.find("x-other") != std::string::npos)
                << last.body;
        } else {
            EXPECT_EQ(last.status == 200 ? last.body : last.reason, c.last);
        }
    }
    // curl waits a minute for the 100 before it sends the body, and gives up earlier.
    const std::string upload = s_pki->dir + "/chunked-upload";
    {
        std::ofstream out(upload, std::ios::binary);
        out << patternOf(300000);
    }
    const Answer a = curl(site("/echo-length"), {"-T", upload, "-H", "Transfer-Encoding: chunked",
                                                 "-H", "Expect: 100-continue",
                                                 "--expect100-timeout", "60", "--max-time", "30"});
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "length=300000");
    // The same with a length, to a site that answers an expectation 417 before the body: given
    // that, curl would send its request again on the connection, where the proxy, still waiting
    // for the body, would pass it on as body bytes.
    const Answer refused =
        curl(site("/refuse-expectation"), {"-T", upload, "-H", "Expect: 100-continue",
                                           "--expect100-timeout", "60", "--max-time", "30"});
    EXPECT_EQ(refused.status, 200u);
    EXPECT_EQ(refused.body, "length=300000");
    for (const std::string& header : m_upstream->requestHeaders()) {
        EXPECT_EQ(header.find("X-Tvlink-Proxy-Auth"), std::string::npos) << header;
        EXPECT_EQ(header.find(kSecret), std::string::npos) << header;
    }
}

// A site may give its final answer before the request's body has ended (a 413, or a 417 to an
// expectation it was sent). The browser's connection then ends with that answer and nothing more
// of it goes to the site: a client that took the answer for the end of the request would send its
// next request, the secret with it, where the site still expects the body.
TEST_F(ProxyTest, AnswerBeforeTheBodyEndsClosesTheConnection) {
    startProxy();
    trustUpstream(m_upstream->port());
    struct Case {
        const char* what;
        std::string version;
        std::string path;
        std::string fields;
        std::string bodyStart;  // sent before the answer is read
        unsigned status;
    };
    const Case cases[] = {
        {"with a length", "1.1", "/early", "Content-Length: 100000\r\n", patternOf(50000), 413},
        {"chunked", "1.1", "/early", "Transfer-Encoding: chunked\r\n",
         "c350\r\n" + patternOf(50000) + "\r\n", 413},
        // Its body is read on, and dropped, so the answer reaches it.
        {"a client that reads once it has sent its body", "1.1", "/early",
         "Content-Length: 24000000\r\n", patternOf(24000000), 413},
        {"HTTP/1.0 expecting 100", "1.0", "/refuse-expectation",
         "Content-Length: 5\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n", "", 417},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        tcp::socket s = connect(io);
        const std::string start = "PUT " + site(c.path) + " HTTP/" + c.version +
                                  "\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                                  "\r\n" + c.fields;
        beast::error_code ec;
        asio::write(s, asio::buffer(start + "\r\n" + c.bodyStart), ec);
        EXPECT_FALSE(ec) << ec.message();
        std::string bytes = readUntilText(s, "\r\n\r\n");
        // A client that goes on as if the request had ended.
        asio::write(s, asio::buffer(start + "X-Retry: 1\r\n\r\nhello"), ec);
        bool closed = false;
        bytes += readUntilClosed(s, closed, std::chrono::seconds(20));
        EXPECT_TRUE(closed);
        const auto answers = parseAnswers(bytes);
        ASSERT_EQ(answers.size(), 1u) << bytes.substr(0, 300);
        EXPECT_EQ(answers[0].status, c.status);
        EXPECT_EQ(answers[0].connection, "close");
        s.close();
        EXPECT_TRUE(waitFor([&] { return m_upstream->openConnections() == 0; }));
        EXPECT_EQ(m_upstream->bytesAfterEarlyAnswers().find("X-Retry"), std::string::npos);
        for (const std::string& header : m_upstream->requestHeaders()) {
            EXPECT_EQ(header.find("X-Retry"), std::string::npos) << header;
        }
    }
    // curl stops its upload at such an answer and reports it.
    const std::string upload = s_pki->dir + "/early-upload";
    {
        std::ofstream out(upload, std::ios::binary);
        out << patternOf(2 * 1024 * 1024);
    }
    const Answer a = curl(site("/early"), {"-T", upload, "--max-time", "30"});
    EXPECT_EQ(a.status, 413u);
}

// Bodies stream through the proxy, so a request's place on its connection sets no bound on its
// body: uploads of any size are forwarded as the first request and as a following one.
TEST_F(ProxyTest, LargeUploadsOnAKeptConnectionAreForwarded) {
    startProxy();
    trustUpstream(m_upstream->port());
    const auto put = [&](std::size_t size, bool chunked, const std::string& extra) {
        std::string body = patternOf(size);
        if (chunked) {
            std::ostringstream framed;
            framed << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
            body = framed.str();
        }
        return "PUT " + site("/echo-length") +
               " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\n" +
               (chunked ? "Transfer-Encoding: chunked"
                        : "Content-Length: " + std::to_string(size)) +
               "\r\n" + extra + "\r\n" + body;
    };
    for (const std::size_t size : {std::size_t(1000000), std::size_t(2000000)}) {
        for (const bool chunked : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " with a length"));
            const std::string bytes =
                exchange(get("/size/2") + put(size, chunked, "") + put(size, chunked, "") +
                         put(size, chunked, "Connection: close\r\n"));
            const auto answers = parseAnswers(bytes);
            ASSERT_EQ(answers.size(), 4u) << bytes.substr(0, 300);
            EXPECT_EQ(answers[0].body, "ab");
            for (std::size_t i = 1; i < answers.size(); ++i) {
                EXPECT_EQ(answers[i].status, 200u) << i;
                EXPECT_EQ(answers[i].body, "length=" + std::to_string(size)) << i;
            }
        }
    }
    // curl: two 2 MB uploads, the second on the connection of the first, each sent once (a
    // connection that dies under a request would make curl send it again on a new one).
    const std::string upload = s_pki->dir + "/upload-2mb";
    {
        std::ofstream out(upload, std::ios::binary);
        out << patternOf(2000000);
    }
    ChildProcess child({"curl",
                        "-s",
                        "-S",
                        "-x",
                        "http://127.0.0.1:" + std::to_string(m_server->port()),
                        "-H",
                        "X-Tvlink-Proxy-Auth: " + kSecret,
                        "-H",
                        "Expect:",
                        "-w",
                        "%{http_code} %{num_connects} %{size_upload}\n",
                        "-T",
                        upload,
                        "-o",
                        s_pki->dir + "/answer-1",
                        site("/echo-length"),
                        "-T",
                        upload,
                        "-o",
                        s_pki->dir + "/answer-2",
                        site("/echo-length")});
    EXPECT_EQ(child.finish(), "200 1 2000000\n200 0 2000000\n");
    EXPECT_EQ(readFile(s_pki->dir + "/answer-1"), "length=2000000");
    EXPECT_EQ(readFile(s_pki->dir + "/answer-2"), "length=2000000");
}

TEST_F(ProxyTest, OversizedHeaderAndTooManyPipelinedRequestsGet400) {
    ProxySettings settings;
    settings.maxPipelined = 2;
    startProxy(settings);
    trustUpstream(m_upstream->port());
    const std::string largeBytes =
        exchange(get("/size/1", "X-Big: " + std::string(9000, 'x') + "\r\n"));
    const auto large = parseAnswers(largeBytes);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].status, 400u);
    EXPECT_EQ(large[0].reason, "Request header too large");
    EXPECT_EQ(large[0].connection, "close");
    // Requests go to the site one at a time, but answers the proxy gives itself queue behind the
    // site's: buffered requests are read faster than a 1 MB answer comes back, so the bound is
    // met: the answers so far in order, then the 400, then the end of the connection.
    const std::string twoHosts =
        "GET " + site("/size/1") +
        " HTTP/1.1\r\nHost: a\r\nHost: b\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\n\r\n";
    std::string burst = get("/size/1000000");
    for (int i = 0; i < 5; ++i) {
        burst += twoHosts;
    }
    const std::string burstBytes = exchange(burst);
    const auto answers = parseAnswers(burstBytes);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 200u);
    EXPECT_EQ(answers[0].body.size(), 1000000u);
    EXPECT_EQ(answers[1].status, 400u);
    EXPECT_EQ(answers[1].reason, "There must be exactly one Host field in HTTP header");
    EXPECT_EQ(answers.back().status, 400u);
    EXPECT_EQ(answers.back().reason, "Too many pipelined requests");
    EXPECT_EQ(answers.back().connection, "close");
}

TEST_F(ProxyTest, StopEndsIdleConnections) {
    ProxySettings settings;
    settings.idleTimeout = std::chrono::hours(1);
    startProxy(settings);
    trustUpstream(m_upstream->port());
    asio::io_context io;
    tcp::socket waiting(io);  // connected, no request yet
    waiting.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_server->port()));
    tcp::socket served(io);  // one answered request, then idle in the forwarding phase
    served.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_server->port()));
    asio::write(served, asio::buffer(get("/size/3")));
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(served, buffer, answer);
    EXPECT_EQ(answer.body(), "abc");
    m_server->stop();  // returns although both connections are open and their timeout is an hour
    m_server.reset();
    char c;
    beast::error_code ec;
    waiting.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    served.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ProxyTest, IdleConnectionIsClosedAfterItsTimeout) {
    ProxySettings settings;
    settings.idleTimeout = std::chrono::milliseconds(100);
    startProxy(settings);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_server->port()));
    char c;
    beast::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ProxyTest, FollowingRequestForAnotherTargetEndsTheConnection) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string other =
        "GET http://localhost:1/x HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
        "\r\n\r\n";
    const std::string sameByNumber =
        "GET http://localhost:0" + std::to_string(m_upstream->port()) +
        "/size/2 HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\n\r\n";
    const auto answers = parseAnswers(exchange(get("/size/1") + sameByNumber + other));
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers[0].body, "a");
    EXPECT_EQ(answers[1].body, "ab");
}

TEST_F(ProxyTest, EmptyChunkedBodiesEndOnceInBothDirections) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string emptyPost =
        "POST " + site("/echo-length") +
        " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
        "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    const std::string bytes = exchange(get("/chunked/0") + emptyPost + get("/chunked/5") +
                                       get("/size/3", "Connection: close\r\n"));
    const auto answers = parseAnswers(bytes);
    ASSERT_EQ(answers.size(), 4u) << bytes;
    EXPECT_EQ(answers[0].status, 200u);
    EXPECT_EQ(answers[0].body, "");
    EXPECT_EQ(answers[1].body, "length=0");  // the upstream saw one request, not a stray "0"
    EXPECT_EQ(answers[2].body, "abcde");
    EXPECT_EQ(answers[3].body, "abc");
    EXPECT_EQ(bytes.find("0\r\n\r\n0\r\n\r\n"), std::string::npos) << bytes;
}

TEST_F(ProxyTest, AmbiguousBodyFramingGets400AndTheConnectionEnds) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string fields[] = {
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: chunked, identity\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
        "Content-Length: 5\r\nContent-Length: 5\r\n",
        "Content-Length: 5, 5\r\n",
    };
    // The body would be a request of its own if the framing were read as "no body".
    const std::string smuggled = "GET " + site("/headers") + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (const std::string& field : fields) {
        SCOPED_TRACE(field);
        const std::string request =
            "POST " + site("/echo-length") +
            " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\n" + field +
            "\r\n" + "5\r\nhello\r\n0\r\n\r\n" + smuggled;
        for (const bool following : {false, true}) {
            SCOPED_TRACE(following ? "following request" : "first request");
            const auto answers =
                parseAnswers(exchange((following ? get("/size/2") : "") + request));
            ASSERT_EQ(answers.size(), following ? 2u : 1u);
            EXPECT_EQ(answers.back().status, 400u);
            EXPECT_EQ(answers.back().connection, "close");
        }
    }
}

TEST_F(ProxyTest, HeaderLimitIsExact) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::size_t base = get("/size/1", "Connection: close\r\nX-Pad: \r\n").size();
    for (const std::size_t size : {std::size_t(8192), std::size_t(8193)}) {
        SCOPED_TRACE(size);
        const std::string padded =
            get("/size/1", "Connection: close\r\nX-Pad: " + std::string(size - base, 'p') + "\r\n");
        ASSERT_EQ(padded.size(), size);
        const auto answers = parseAnswers(exchange(padded));
        ASSERT_EQ(answers.size(), 1u);
        if (size == 8192) {
            EXPECT_EQ(answers[0].status, 200u);
        } else {
            EXPECT_EQ(answers[0].status, 400u);
            EXPECT_EQ(answers[0].reason, "Request header too large");
        }
    }
}

TEST_F(ProxyTest, RefusedRequestBodyIsDrainedOnlyUpToItsCap) {
    ProxySettings settings;
    settings.maxDrained = 64 * 1024;
    startProxy(settings);
    // No secret, a 10 MB body of which 256 KiB are sent: the refusal comes with "close" and the
    // connection ends without waiting for the rest.
    const std::string header = "POST " + site("/echo-length") +
                               " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000\r\n\r\n";
    const auto answers = parseAnswers(exchange(header + std::string(256 * 1024, 'x')));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 307u);
    EXPECT_EQ(answers[0].reason, "No proxy auth data");
    EXPECT_EQ(answers[0].connection, "close");
}

// Sends `head`, then one byte of `trickle` every 50 ms; returns how long the proxy kept the
// connection.
std::chrono::milliseconds trickleUntilClosed(uint16_t port, const std::string& head,
                                             const std::string& trickle) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const auto start = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(head));
    s.non_blocking(true);
    for (std::size_t i = 0; i < trickle.size(); ++i) {
        beast::error_code ec;
        asio::write(s, asio::buffer(&trickle[i], 1), ec);
        char answer[4096];
        s.read_some(asio::buffer(answer), ec);
        if (ec && ec != asio::error::would_block) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST_F(ProxyTest, TricklingClientsMeetOneDeadline) {
    ProxySettings settings;
    settings.headerTimeout = std::chrono::milliseconds(400);
    settings.readTimeout = std::chrono::milliseconds(400);
    startProxy(settings);
    const std::string request = get("/size/1");
    // A header that never ends, and a refused request's body, each one byte every 50 ms for 5 s.
    EXPECT_LT(trickleUntilClosed(m_server->port(), "G", std::string(100, 'X')).count(), 2500);
    const std::string refused = "POST " + site("/echo-length") +
                                " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n";
    EXPECT_LT(trickleUntilClosed(m_server->port(), refused, std::string(100, 'x')).count(), 2500);
}

TEST_F(ProxyTest, PeersThatGoAwayAreNoErrors) {
    LogCapture log;
    startProxy();
    trustUpstream(m_upstream->port());
    for (int i = 0; i < 3; ++i) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_server->port()));
        asio::write(s, asio::buffer(get("/size/10000000")));
        char buf[1000];
        asio::read(s, asio::buffer(buf));
        s.set_option(asio::socket_base::linger(true, 0));  // a reset in the middle of the answer
        s.close();
    }
    m_server->stop();
    m_server.reset();
    const std::string text = log.text();
    EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
}

TEST_F(ProxyTest, BodyPartsArePassedOnAsTheyArrive) {
    startProxy();
    trustUpstream(m_upstream->port());
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), m_server->port()));
    asio::write(s, asio::buffer(get("/slow", "Connection: close\r\n")));
    std::string received;
    char buf[4096];
    while (received.find("first") == std::string::npos) {
        received.append(buf, s.read_some(asio::buffer(buf)));
    }
    // The first part is not held back until the window fills or the body ends: it arrives
    // alone, a second before the rest.
    EXPECT_EQ(received.find("second"), std::string::npos) << received;
    beast::error_code ec;
    while (!ec) {
        received.append(buf, s.read_some(asio::buffer(buf), ec));
    }
    EXPECT_NE(received.find("second"), std::string::npos) << received;
}

// A line that never ends, from the browser side (a refused request or a forwarded one) or from a
// hostile site: the proxy holds a bounded buffer and fails the connection instead of reading on.
TEST_F(ProxyTest, EndlessLinesAreNotBuffered) {
    ProxySettings settings;
    settings.readTimeout = std::chrono::seconds(1);
    startProxy(settings);
    trustUpstream(m_upstream->port());
    struct Case {
        const char* name;
        bool secret;
        std::string start, filler;
    };
    const std::string extensionFiller(64 * 1024, 'b');
    std::string trailerFiller;
    while (trailerFiller.size() < 64 * 1024) {
        trailerFiller += "X-Trailer: yyyy\r\n";
    }
    for (const Case& c : {Case{"refused, extension", false, "5;a=", extensionFiller},
                          Case{"refused, trailer", false, "0\r\n", trailerFiller},
                          Case{"forwarded, extension", true, "5;a=", extensionFiller},
                          Case{"forwarded, trailer", true, "0\r\n", trailerFiller}}) {
        SCOPED_TRACE(c.name);
        ResidentPeak peak;
        asio::io_context io;
        tcp::socket s = connect(io);
        const std::string head =
            "POST " + site("/echo-length") + " HTTP/1.1\r\nHost: localhost\r\n" +
            (c.secret ? "X-Tvlink-Proxy-Auth: " + kSecret + "\r\n" : std::string()) +
            "Transfer-Encoding: chunked\r\n\r\n" + c.start;
        beast::error_code ec;
        asio::write(s, asio::buffer(head), ec);
        for (std::size_t sent = 0; !ec && sent < 64 * 1024 * 1024; sent += c.filler.size()) {
            asio::write(s, asio::buffer(c.filler), ec);
        }
        EXPECT_LT(peak.growth(), 16u * 1024 * 1024);
    }
    for (const char* path : {"/endless-extension", "/endless-trailer"}) {
        SCOPED_TRACE(path);
        ResidentPeak peak;
        exchange(get(path, "Connection: close\r\n"));
        EXPECT_LT(peak.growth(), 16u * 1024 * 1024);
    }
}

// Chunk framing counts towards the drain cap as much as body bytes do.
TEST_F(ProxyTest, RefusedBodyDrainCountsItsFraming) {
    ProxySettings settings;
    settings.maxDrained = 64 * 1024;
    startProxy(settings);
    trustUpstream(m_upstream->port());
    std::string body;
    for (int i = 0; i < 2000; ++i) {
        body += "1;" + std::string(100, 'e') + "\r\nx\r\n";
    }
    body += "0\r\n\r\n";
    const std::string refused =
        "POST " + site("/echo-length") +
        " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto answers =
        parseAnswers(exchange(refused + body + get("/size/2", "Connection: close\r\n")));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 307u);
    EXPECT_EQ(answers[0].connection, "close");
}

// Connections that never present the secret cannot hold the proxy's slots: they are closed once
// the header deadline has passed since they were accepted, and at the cap the oldest of them
// make room for a new connection.
TEST_F(ProxyTest, ConnectionsWithoutTheSecretGiveUpTheirSlots) {
    ProxySettings settings;
    settings.idleTimeout = std::chrono::hours(1);
    settings.headerTimeout = std::chrono::hours(1);
    startProxy(settings, 4);
    trustUpstream(m_upstream->port());
    asio::io_context io;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(connect(io));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted in this order
    }
    const Answer a = curl(site("/size/3"), {"--max-time", "5"});
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "abc");
    bool closed = false;
    readUntilClosed(idle.front(), closed);
    EXPECT_TRUE(closed) << "the oldest connection without the secret made room";
}

TEST_F(ProxyTest, ConnectionWithoutTheSecretEndsAtTheHeaderDeadline) {
    ProxySettings settings;
    settings.idleTimeout = std::chrono::hours(1);
    settings.headerTimeout = std::chrono::milliseconds(300);
    startProxy(settings);
    trustUpstream(m_upstream->port());
    asio::io_context io;
    tcp::socket silent = connect(io);
    tcp::socket refused = connect(io);
    asio::write(refused, asio::buffer("GET " + site("/size/1") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    tcp::socket served = connect(io);
    asio::write(served, asio::buffer(get("/size/1")));
    bool closed = false;
    EXPECT_EQ(readUntilClosed(silent, closed), "");
    EXPECT_TRUE(closed);
    const auto answers = parseAnswers(readUntilClosed(refused, closed));
    EXPECT_TRUE(closed);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 307u);
    // An authenticated connection waits for its next request as long as the idle timeout.
    readUntilClosed(served, closed, std::chrono::milliseconds(800));
    EXPECT_FALSE(closed);
}

// A refused body that stalls: the answer is still delivered, and nothing is logged as an error.
TEST_F(ProxyTest, StalledRefusedBodyStillGetsItsAnswer) {
    LogCapture log;
    ProxySettings settings;
    settings.readTimeout = std::chrono::milliseconds(300);
    startProxy(settings);
    asio::io_context io;
    tcp::socket s = connect(io);
    asio::write(s, asio::buffer("POST " + site("/echo-length") +
                                " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n"
                                "0123456789"));
    bool closed = false;
    const auto answers = parseAnswers(readUntilClosed(s, closed));
    EXPECT_TRUE(closed);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 307u);
    EXPECT_EQ(answers[0].connection, "close");
    m_server->stop();
    m_server.reset();
    EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
}

// Malformed input from a peer without the secret is no error of the proxy: a malformed field is
// answered; a malformed body gives a debug record that names the peer and the phase.
TEST_F(ProxyTest, MalformedInputWithoutTheSecretIsLoggedAtDebug) {
    LogCapture log;
    startProxy();
    const std::string post = "POST " + site("/echo-length") + " HTTP/1.1\r\nHost: localhost\r\n";
    const auto answers =
        parseAnswers(exchange("GET " + site("/") + " HTTP/1.1\r\nbad field\r\n\r\n"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].reason, "Malformed header field");
    exchange(post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n");
    m_server->stop();
    m_server.reset();
    const std::string text = log.text();
    EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
    EXPECT_NE(text.find("[debug] 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("refused request body"), std::string::npos) << text;
}

// A site that never answers: the browser gets a 502 once the read timeout has passed, for the
// first request of a connection and for a following one.
TEST_F(ProxyTest, SilentUpstreamGets502) {
    ProxySettings settings;
    // The read timeout bounds the TLS handshake with the site too, which on a loaded machine can
    // take some hundreds of milliseconds: a handshake cut by it would answer 307, not 502.
    settings.readTimeout = std::chrono::milliseconds(1500);
    settings.idleTimeout = std::chrono::milliseconds(300);
    startProxy(settings);
    trustUpstream(m_upstream->port());
    for (const bool following : {false, true}) {
        SCOPED_TRACE(following ? "following request" : "first request");
        asio::io_context io;
        tcp::socket s = connect(io);
        beast::flat_buffer buffer;
        if (following) {
            asio::write(s, asio::buffer(get("/size/2")));
            http::response<http::string_body> first;
            http::read(s, buffer, first);
            EXPECT_EQ(first.body(), "ab");
        }
        asio::write(s, asio::buffer(get("/silent")));
        bool closed = false;
        const std::string rest = readUntilClosed(s, closed);
        EXPECT_TRUE(closed);
        const auto answers = parseAnswers(rest);
        ASSERT_EQ(answers.size(), 1u) << rest;
        EXPECT_EQ(answers[0].status, 502u);
    }
}

TEST_F(ProxyTest, ChunkedHttp10RequestGets400) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string request = "POST " + site("/echo-length") +
                                " HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                                "X-Tvlink-Proxy-Auth: " +
                                kSecret +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    for (const bool following : {false, true}) {
        SCOPED_TRACE(following ? "following request" : "first request");
        const auto answers = parseAnswers(exchange((following ? get("/size/2") : "") + request));
        ASSERT_EQ(answers.size(), following ? 2u : 1u);
        EXPECT_EQ(answers.back().status, 400u);
        EXPECT_EQ(answers.back().connection, "close");
    }
}

// The target's host goes into the redirect's query: characters that would end or add a
// parameter are percent-encoded.
TEST_F(ProxyTest, RedirectLocationEncodesTheTarget) {
    startProxy();
    const auto answers = parseAnswers(exchange(
        "GET http://a&errorCode=2%#x:80/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].location, kError + "?url=http://a%26errorCode%3D2%25%23x:80&errorCode=1");
}

// After a wave of connections without the secret has ended, the proxy's memory goes back down
// instead of staying at the wave's peak.
TEST_F(ProxyTest, MemoryReturnsAfterAWaveOfConnections) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory in its quarantine";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory in its quarantine";
#endif
#endif
    startProxy();
    const std::size_t base = residentBytes();
    const std::string refused = "POST " + site("/echo-length") +
                                " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" +
                                std::string(1000, 'x');
    {
        asio::io_context io;
        std::vector<tcp::socket> wave;
        for (int i = 0; i < 2000; ++i) {
            wave.push_back(connect(io));
            asio::write(wave.back(), asio::buffer(refused));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (residentBytes() > base + 12 * 1024 * 1024 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(residentBytes(), base + 12 * 1024 * 1024)
        << "grew from " << base / 1024 << " KiB to " << residentBytes() / 1024 << " KiB";
}

// A field that frames the message, named in Connection as if it concerned only this hop: were it
// stripped, the body would reach the site unframed and could be read as a request of its own.
TEST_F(ProxyTest, FramingFieldNamedInConnectionGets400AndTheConnectionEnds) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string smuggled =
        "GET " + site("/smuggled") + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    struct Case {
        std::string connection, framing, body;
    };
    const std::string chunkedBody = [&] {
        std::ostringstream out;
        out << std::hex << smuggled.size() << "\r\n" << smuggled << "\r\n0\r\n\r\n";
        return out.str();
    }();
    for (const Case& c :
         {Case{"Content-Length", "Content-Length: " + std::to_string(smuggled.size()), smuggled},
          Case{"keep-alive, content-length", "Content-Length: " + std::to_string(smuggled.size()),
               smuggled},
          Case{"Transfer-Encoding", "Transfer-Encoding: chunked", chunkedBody},
          Case{"Host", "Content-Length: " + std::to_string(smuggled.size()), smuggled}}) {
        const std::string request =
            "POST " + site("/echo-length") +
            " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
            "\r\nConnection: " + c.connection + "\r\n" + c.framing + "\r\n\r\n" + c.body;
        for (const bool following : {false, true}) {
            SCOPED_TRACE(c.connection + (following ? ", following request" : ", first request"));
            const std::string bytes = exchange((following ? get("/size/2") : "") + request);
            const auto answers = parseAnswers(bytes);
            ASSERT_EQ(answers.size(), following ? 2u : 1u) << bytes;
            EXPECT_EQ(answers.back().status, 400u);
            EXPECT_EQ(answers.back().reason, "Framing field named in Connection");
            EXPECT_EQ(answers.back().connection, "close");
        }
    }
}

// A site whose answer fails before any of it has reached the browser: the browser gets a 502
// rather than a connection that ends without a word.
TEST_F(ProxyTest, AnswerThatFailsBeforeItsFirstByteGets502) {
    LogCapture log;
    startProxy();
    trustUpstream(m_upstream->port());
    for (const char* path : {"/endless-extension", "/endless-trailer"}) {
        SCOPED_TRACE(path);
        const std::string bytes = exchange(get(path, "Connection: close\r\n"));
        const auto answers = parseAnswers(bytes);
        ASSERT_EQ(answers.size(), 1u) << bytes;
        EXPECT_EQ(answers[0].status, 502u);
        EXPECT_EQ(answers[0].reason, "Malformed response");
        EXPECT_EQ(answers[0].connection, "close");
    }
    // The site's fault, with its reason, and no error of the proxy's.
    m_server->stop();
    m_server.reset();
    EXPECT_NE(log.text().find("[warning] The site's answer was refused: malformed chunk framing "
                              "or trailer (buffer overflow)"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
}

// A request line the parser cannot take (a raw space in the target) is answered, not dropped.
TEST_F(ProxyTest, MalformedRequestLineGets400) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string spaced = "GET " + site("/size/1 x") +
                               " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                               "\r\n\r\n";
    for (const bool following : {false, true}) {
        SCOPED_TRACE(following ? "following request" : "first request");
        const std::string bytes = exchange((following ? get("/size/2") : "") + spaced);
        const auto answers = parseAnswers(bytes);
        ASSERT_EQ(answers.size(), following ? 2u : 1u) << bytes;
        EXPECT_EQ(answers.back().status, 400u);
        EXPECT_EQ(answers.back().reason, "Malformed request line");
        EXPECT_EQ(answers.back().connection, "close");
    }
}

// The site is told the name and port it is reached at, whatever the browser's Host field says.
TEST_F(ProxyTest, ForwardedHostAgreesWithTheTarget) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string port = std::to_string(m_upstream->port());
    for (const std::string& host :
         std::vector<std::string>{"localhost", "localhost:443", "other.example:" + port}) {
        for (const std::string& target :
             std::vector<std::string>{site("/headers"), "http://localhost:0" + port + "/headers"}) {
            SCOPED_TRACE(host + " " + target);
            const std::string bytes =
                exchange("GET " + target + " HTTP/1.1\r\nHost: " + host +
                         "\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\nConnection: close\r\n\r\n");
            const auto answers = parseAnswers(bytes);
            ASSERT_EQ(answers.size(), 1u) << bytes;
            EXPECT_NE(answers[0].body.find("\nHost: localhost:" + port + "\n"), std::string::npos)
                << answers[0].body;
        }
    }
}

// Sockets open in this process: the proxy's, its test site's and the test's own.
std::size_t openSockets() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) {
            ++count;
        }
    }
    return count;
}

// A browser that goes away in the middle of an upload: both of the proxy's sockets are freed
// then, not when the read timeout runs out.
TEST_F(ProxyTest, AbandonedUploadFreesBothSockets) {
    ProxySettings settings;
    settings.readTimeout = std::chrono::hours(1);
    startProxy(settings);
    trustUpstream(m_upstream->port());
    const std::size_t before = openSockets();
    {
        asio::io_context io;
        tcp::socket s = connect(io);
        asio::write(
            s, asio::buffer("POST " + site("/echo-length") +
                            " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                            "\r\nContent-Length: 10000000\r\n\r\n" + std::string(100000, 'x')));
        // The browser's socket, the proxy's two and the site's one are open: the upload is on.
        EXPECT_TRUE(waitFor([&] { return openSockets() >= before + 4; }));
    }
    EXPECT_TRUE(waitFor([&] { return openSockets() <= before; }))
        << openSockets() << " sockets open, " << before << " before";
}

// A request for another site on a connection bound to one: answered in order with 421, which
// lets the browser send it again on a connection of its own, and no error of the proxy's.
TEST_F(ProxyTest, RequestForAnotherSiteGets421InOrder) {
    LogCapture log;
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string other =
        "GET http://localhost:1/x HTTP/1.1\r\nHost: localhost:1\r\n"
        "X-Tvlink-Proxy-Auth: " +
        kSecret + "\r\n\r\n";
    const std::string bytes = exchange(get("/size/100000") + other + get("/size/1"));
    const auto answers = parseAnswers(bytes);
    ASSERT_EQ(answers.size(), 2u) << bytes;
    EXPECT_EQ(answers[0].body, patternOf(100000));
    EXPECT_EQ(answers[1].status, 421u);
    EXPECT_EQ(answers[1].connection, "close");
    m_server->stop();
    m_server.reset();
    const std::string text = log.text();
    EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
}

// The upstream connections of a site after the first resume its TLS session: no signature with
// the token's key and no chain check for each.
TEST_F(ProxyTest, LaterConnectionsResumeTheSiteSession) {
    startProxy();
    SslCtxPtr ctx = makeClientContext(s_pki->caCert);
    enableSessionResumption(ctx.get());
    m_keeper.set("localhost", m_upstream->port(), std::move(ctx));
    EXPECT_EQ(curl(site("/resumed")).body, "no");
    EXPECT_EQ(curl(site("/resumed")).body, "yes");
}

// A site that fails the handshake in which it is offered the saved session (openssl s_server
// asking for a client certificate without naming a session context) gets a full handshake at
// once, on the same request: the browser has its page each time.
TEST_F(ProxyTest, SiteThatRefusesTheOfferedSessionGetsAFullHandshake) {
    uint16_t port = 0;
    const auto sServer = startWwwServer(port, {"-verify", "1", "-context", ""});
    ASSERT_TRUE(sServer->waitForLine("ACCEPT"));
    startProxy();
    SslCtxPtr ctx = makeClientContext(s_pki->caCert);
    enableSessionResumption(ctx.get());
    m_keeper.set("localhost", port, std::move(ctx));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Answer a = curl(site("/page.html", port));
        EXPECT_EQ(a.status, 200u) << a.location;
        EXPECT_EQ(a.body, "<html>through the proxy</html>");
    }
}

// What a site answers, byte for byte (the test site writes a request's body back as its answer),
// and what the browser gets: framing the browser could read otherwise than the relay, an upgrade
// and endless interim answers get 502; the site's hop-by-hop fields and trailers are not passed
// on; a header of real sites' size is relayed.
TEST_F(ProxyTest, SiteAnswersAreRelayedByTheHeaderRules) {
    LogCapture log;
    startProxy();
    trustUpstream(m_upstream->port());
    std::string interims;
    while (interims.size() <= 64 * 1024) {
        interims += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    const std::string hello = "Content-Length: 5\r\n\r\nhello";
    const std::string helloChunked = "5\r\nhello\r\n0\r\n\r\n";
    const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz";
    // A header of `size` bytes, blank line included, of fields of about 100 bytes or of one.
    const auto headerOfSize = [](std::size_t size, bool oneField) {
        std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
        while (header.size() + 2 < size) {
            const std::size_t left = size - 2 - header.size();
            const std::size_t field = oneField || left < 200 ? left : 100;
            header += "X-Pad: " + std::string(field - 9, 'p') + "\r\n";
        }
        return header + "\r\n";
    };
    struct Case {
        const char* what;
        std::string sent;
        unsigned status;
        std::vector<std::string> absent;  // from the bytes the browser gets
        std::string reason = {};          // of the browser's answer, when given
        std::optional<bool> keeps = {};   // whether the connection goes on (default: a 200 does)
    };
    const Case cases[] = {
        {"chunked listed twice",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         502,
         {"hello"}},
        {"a coding before chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         502,
         {"hello"}},
        {"a coding and a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n" + hello,
         502,
         {"hello", "gzip"}},
        {"hop-by-hop fields",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive, x-private\r\nX-Private: 1\r\n"
         "Keep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\nUpgrade: h2c\r\n" +
             hello,
         200,
         {"x-private", "X-Private", "Keep-Alive", "Proxy-Authenticate", "Upgrade"}},
        {"a framing field named in Connection",
         "HTTP/1.1 200 OK\r\nConnection: content-length\r\n" + hello,
         200,
         {"content-length"}},
        {"a framing trailer",
         "HTTP/1.1 200 OK\r\nTrailer: Content-Length\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nhe\r\n3\r\nllo\r\n0\r\nContent-Length: 5\r\n\r\n",
         200,
         {"Trailer"}},
        {"interim answers without end", interims + "HTTP/1.1 200 OK\r\n" + hello, 502, {"hello"}},
        {"interim answers, then the answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\n" +
             hello,
         200,
         {}},
        {"an interim answer that would close the connection",
         "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\nHTTP/1.1 200 OK\r\n" + hello,
         200,
         {"Continue\r\nConnection"}},
        {"an upgrade",
         "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"
         "hello",
         502,
         {"hello", "websocket"}},
        {"a large header",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=" + std::string(60 * 1024, 'c') + "\r\n" + hello,
         200,
         {}},
        {"a header over the bound",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=" + std::string(64 * 1024, 'c') + "\r\n" + hello,
         502,
         {"hello"},
         "Response header too large"},
        {"a header of exactly the bound in many fields",
         headerOfSize(64 * 1024, false) + "hello",
         200,
         {}},
        {"a header of exactly the bound in one field",
         headerOfSize(64 * 1024, true) + "hello",
         200,
         {}},
        {"a header a byte over the bound in many fields",
         headerOfSize(64 * 1024 + 1, false) + "hello",
         502,
         {"hello"},
         "Response header too large"},
        {"a header a byte over the bound in one field",
         headerOfSize(64 * 1024 + 1, true) + "hello",
         502,
         {"hello"},
         "Response header too large"},
        {"a length, then chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
             helloChunked,
         502,
         {"hello"},
         "Both Transfer-Encoding and Content-Length"},
        {"chunked, then a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + hello,
         502,
         {"hello"},
         "Both Transfer-Encoding and Content-Length"},
        {"chunked in two fields",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
             helloChunked,
         502,
         {"hello"},
         "Unsupported Transfer-Encoding"},
        {"chunked in HTTP/1.0",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
             helloChunked,
         502,
         {"hello"},
         "Transfer-Encoding in HTTP/1.0"},
        {"a 205 with a body", "HTTP/1.1 205 Reset Content\r\n" + hello, 205, {"hello"}},
        {"a 205 with an answer for its body",
         "HTTP/1.1 205 Reset Content\r\nContent-Length: " + std::to_string(smuggled.size()) +
             "\r\n\r\n" + smuggled,
         205,
         {"xyz", "200 OK"}},
        {"a chunked 205",
         "HTTP/1.1 205 Reset Content\r\nTransfer-Encoding: chunked\r\n\r\n" + helloChunked,
         205,
         {"hello"}},
        {"a 205 with a body to the end of the stream",
         "HTTP/1.1 205 Reset Content\r\n\r\nhello",
         205,
         {"hello"}},
        {"a 205 without a body",
         "HTTP/1.1 205 Reset Content\r\nContent-Length: 0\r\n\r\n",
         205,
         {},
         "",
         true},
        // A browser that read these would take the next answer's bytes for a body.
        {"a 204 with a length",
         "HTTP/1.1 204 No Content\r\nContent-Length: 63\r\n\r\n",
         204,
         {"Content-Length: 63"},
         "",
         true},
        {"a 304 with a length",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 63\r\n\r\n",
         304,
         {"Content-Length: 63"},
         "",
         true},
        {"a 204 with chunked framing",
         "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
         204,
         {"chunked"},
         "",
         true},
    };
    // On a closing connection the relay writes each header anew; on a kept one a header that
    // needs no change goes as it came, and a following request is still answered.
    for (const Case& c : cases) {
        for (const bool kept : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (kept ? ", kept" : ", closing"));
            const std::string request =
                "POST " + site("/raw") +
                " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret + "\r\n" +
                (kept ? "" : "Connection: close\r\n") +
                "Content-Length: " + std::to_string(c.sent.size()) + "\r\n\r\n" + c.sent;
            const std::string bytes =
                exchange(request + (kept ? get("/size/3", "Connection: close\r\n") : ""));
            auto answers = parseAnswers(bytes);
            const bool keeps = c.keeps.value_or(c.status == 200);
            if (kept && keeps && !answers.empty()) {
                EXPECT_EQ(answers.back().body, "abc");
                answers.pop_back();
            }
            if (kept && !keeps) {
                EXPECT_EQ(bytes.find("abc"), std::string::npos) << "the connection went on";
            }
            if (answers.empty()) {
                ADD_FAILURE() << "no answer: " << bytes.substr(0, 300);
                continue;
            }
            EXPECT_EQ(answers.back().status, c.status) << bytes.substr(0, 300);
            if (!c.reason.empty()) {
                EXPECT_EQ(answers.back().reason, c.reason);
            }
            if (c.status == 200) {
                EXPECT_EQ(answers.back().body, "hello");
            } else if (c.status == 205) {
                EXPECT_EQ(answers.back().body, "");
                EXPECT_NE(bytes.find("\r\nContent-Length: 0\r\n"), std::string::npos) << bytes;
            }
            for (const std::string& text : c.absent) {
                EXPECT_EQ(bytes.find(text), std::string::npos)
                    << text << " in " << bytes.substr(0, 300);
            }
        }
    }
    // Refusals are the site's fault, not the proxy's errors; nor is the end after a 205.
    m_server->stop();
    m_server.reset();
    EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
}

// Request fields the parser refuses are answered 400 and end the connection, as a request line
// it cannot take is.
TEST_F(ProxyTest, MalformedRequestFieldsGet400) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string fields[] = {
        "Transfer-Encoding : chunked\r\n",
        std::string("X-Value: a\0b\r\n", 14),
        "X-Value: a\rb\r\n",
        "X-Value: a\n",
        "Connection: keep alive\r\n",
    };
    for (const std::string& field : fields) {
        for (const bool following : {false, true}) {
            SCOPED_TRACE(field + (following ? "following request" : "first request"));
            const std::string bytes =
                exchange((following ? get("/size/2") : "") + get("/size/3", field));
            const auto answers = parseAnswers(bytes);
            if (answers.size() != (following ? 2u : 1u)) {
                ADD_FAILURE() << answers.size() << " answers: " << bytes.substr(0, 300);
                continue;
            }
            EXPECT_EQ(answers.back().status, 400u);
            EXPECT_EQ(answers.back().reason, "Malformed header field");
            EXPECT_EQ(answers.back().connection, "close");
        }
    }
}

// A chunked request's trailer fields are dropped, whatever they say, and the body reaches the
// site whole; a first chunk line over the bound is refused before the site sees the header.
TEST_F(ProxyTest, RequestTrailersAreDroppedAndLongChunkLinesRefused) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string post = "POST " + site("/echo-length") +
                             " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        {"a trailer field", "5\r\nhello\r\n0\r\nX-Checksum: 1\r\n\r\n", 200, "length=5"},
        {"a framing trailer", "5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n", 200, "length=5"},
        {"a long extension", "5;" + std::string(70000, 'e') + "\r\nhello\r\n0\r\n\r\n", 400,
         "Chunk line too long"},
    };
    for (const Case& c : cases) {
        for (const bool following : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (following ? ", following" : ", first"));
            const std::string bytes = exchange((following ? get("/size/2") : "") + post + c.body +
                                               get("/size/3", "Connection: close\r\n"));
            const auto answers = parseAnswers(bytes);
            if (answers.size() != (following ? 1u : 0u) + (c.status == 200 ? 2u : 1u)) {
                ADD_FAILURE() << answers.size() << " answers: " << bytes.substr(0, 300);
                continue;
            }
            const Answer& answer = answers[following ? 1 : 0];
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(c.status == 200 ? answer.body : answer.reason, c.answer);
        }
    }
    // A body the proxy drains (a request without the secret) loses its trailer the same way.
    const std::string refused =
        "POST " + site("/echo-length") +
        " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + cases[1].body;
    const auto answers = parseAnswers(exchange(refused + get("/size/3", "Connection: close\r\n")));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 307u);
    EXPECT_EQ(answers[1].body, "abc");
}

// Bytes the site sends that no request waits for (an answer or a body after a bodiless answer or
// a whole one, sent with it or after the browser has it) are never relayed, nor does a request go
// on to that site: the next request gets a 502, or its connection ends. Requests go to the site
// one at a time, so that holds for pipelined requests too.
TEST_F(ProxyTest, StrayBytesFromTheSiteAreNeverRelayed) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string stray =
        "HTTP/1.1 200 OK\r\nX-Smuggled: yes\r\nContent-Length: 8\r\n\r\nSMUGGLED";
    const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string headAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 66\r\n\r\n";
    struct Case {
        const char* what;
        std::string method;
        std::string answer;     // the site's answer to the first request
        std::string late;       // sent once the browser has the answer (none: the answer holds all)
        bool pipelined;         // the next request goes with the first, else after the late bytes
        unsigned status;        // of the first answer
        std::size_t split = 0;  // of the late bytes' TLS record, only so many bytes come first
    };
    const Case cases[] = {
        {"an answer with a 204, the next request pipelined", "POST", noContent + stray, "", true,
         204},
        {"an answer after a 204", "POST", noContent, stray, false, 204},
        {"an answer after a 304 with a length", "POST",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 8\r\n\r\n", stray, false, 304},
        {"a body with an answer to HEAD, the next request pipelined", "HEAD", headAnswer + stray,
         "", true, 200},
        {"a body after an answer to HEAD", "HEAD", headAnswer, stray, false, 200},
        {"an answer after a whole one", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         stray, false, 200},
        // The rest of the record comes once the next request has gone to the site.
        {"a byte of a record after a 204", "POST", noContent, stray, false, 204, 1},
        {"a record's header after a 204", "POST", noContent, stray, false, 204, 5},
        {"part of a record after a 204", "POST", noContent, stray, false, 204, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const std::size_t seen = m_upstream->requestHeaders().size();
        asio::io_context io;
        tcp::socket s = connect(io);
        const std::string next = get("/size/3", "Connection: close\r\n");
        asio::write(
            s, asio::buffer(c.method + " " + site(c.late.empty() ? "/raw" : "/late") +
                            " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                            "\r\nContent-Length: " + std::to_string(c.answer.size()) + "\r\n\r\n" +
                            c.answer + (c.pipelined ? next : "")));
        std::string bytes;
        if (!c.late.empty()) {
            bytes = readUntilText(s, "\r\n\r\n");
            m_upstream->sendLate(c.late, c.split);
            if (!c.pipelined) {
                beast::error_code ec;  // the proxy may have ended the connection already
                asio::write(s, asio::buffer(next), ec);
            }
        }
        bool closed = false;
        bytes += readUntilClosed(s, closed, std::chrono::seconds(20));
        EXPECT_TRUE(closed);
        EXPECT_EQ(bytes.find("SMUGGLED"), std::string::npos) << bytes;
        EXPECT_EQ(bytes.find("X-Smuggled"), std::string::npos) << bytes;
        const auto answers = parseAnswers(bytes, {c.method == "HEAD"});
        ASSERT_GE(answers.size(), 1u) << bytes;
        ASSERT_LE(answers.size(), 2u) << bytes;
        EXPECT_EQ(answers[0].status, c.status);
        if (answers.size() == 2) {
            EXPECT_EQ(answers[1].status, 502u);
            EXPECT_EQ(answers[1].reason, "Unexpected response from the server");
        }
        EXPECT_EQ(m_upstream->requestHeaders().size(), seen + 1) << "a request went on";
        const std::string text = log.text();
        EXPECT_NE(text.find("[warning] The site sent bytes no request was waiting for"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
    }
}

// An answer the site's stream cuts reaches the browser as cut, and the cut is logged: one framed
// by the connection's end, when the site's TLS stream ends without close_notify (the truncation
// TLS guards against), ends in a reset rather than a clean close; one with a length or chunks
// arrives short. One ended by close_notify is whole.
TEST_F(ProxyTest, CutAnswersReachTheBrowserAsCut) {
    startProxy();
    trustUpstream(m_upstream->port());
    struct Case {
        const char* what;
        std::string path;  // /cut: no close_notify; /raw: the site's TLS stream ends cleanly;
                           // /reset: the site's connection is reset
        std::string answer;
        bool whole;
    };
    const Case cases[] = {
        {"to the end of the stream, cut", "/cut", "HTTP/1.1 200 OK\r\n\r\npartial", false},
        {"to the end of the stream, HTTP/1.0, cut", "/cut", "HTTP/1.0 200 OK\r\n\r\npartial",
         false},
        {"to the end of the stream, ended by close_notify", "/raw",
         "HTTP/1.1 200 OK\r\n\r\nwhole answer", true},
        {"with a length, cut", "/cut", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\npartial",
         false},
        {"chunked, cut", "/cut",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n", false},
        {"to the end of the stream, reset", "/reset", "HTTP/1.1 200 OK\r\n\r\npartial", false},
        {"with a length, reset", "/reset", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\npartial",
         false},
        {"with a length, reset before the body", "/reset",
         "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", false},
        {"chunked, reset", "/reset",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        asio::io_context io;
        tcp::socket s = connect(io);
        asio::write(s, asio::buffer("POST " + site(c.path) +
                                    " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " +
                                    kSecret + "\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(c.answer.size()) + "\r\n\r\n" + c.answer));
        bool closed = false;
        int error = -1;
        const std::string bytes = readUntilClosed(s, closed, std::chrono::seconds(20), &error);
        ASSERT_TRUE(closed);
        // As a browser reads it: to the end of the stream only when that end is a clean one.
        http::response_parser<http::string_body> parser;
        beast::error_code ec;
        parser.eager(true);
        parser.put(asio::buffer(bytes), ec);
        if (ec == http::error::need_more) {
            ec = {};
        }
        if (!ec && !parser.is_done() && error == 0) {
            parser.put_eof(ec);
        }
        // A 502 in its place, when none of it had reached the browser, tells the cut too.
        const bool passedWhole = !ec && parser.is_done() && parser.get().result_int() == 200;
        EXPECT_EQ(passedWhole, c.whole) << bytes << "\n" << error;
        const std::string body = parser.get().body();
        EXPECT_NE(c.answer.find(body), std::string::npos) << bytes;
        EXPECT_EQ(log.text().find("[warning] The site's answer was cut short") != std::string::npos,
                  !c.whole)
            << log.text();
        if (c.path == "/reset") {
            EXPECT_NE(log.text().find("reset"), std::string::npos) << log.text();
        }
        EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
    }
    // curl tells a cut from a whole answer only by the reset.
    for (const char* path : {"/cut", "/raw"}) {
        SCOPED_TRACE(path);
        int status = -1;
        ChildProcess child({"curl", "-s", "-S", "-o", "/dev/null", "-x",
                            "http://127.0.0.1:" + std::to_string(m_server->port()), "-H",
                            "X-Tvlink-Proxy-Auth: " + kSecret, "-H", "Connection: close",
                            "--data-binary", "HTTP/1.1 200 OK\r\n\r\nan answer", site(path)});
        child.finish(&status);
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, std::string(path) == "/raw")
            << status;
    }
}

// A site's header of many short fields, up to the bound, plain, chunked or after an interim answer
// of as many, with a field that makes the proxy write it anew: each reaches the browser whole, and
// the proxy serves the next request on the connection.
TEST_F(ProxyTest, AnswersOfManyHeaderFieldsAreRelayed) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string field = "a: b\r\n";
    // Each answer the browser got: its status, its "a: b" fields and its body.
    struct Got {
        unsigned status;
        std::size_t fields;
        std::string body;
    };
    const auto read = [](const std::string& bytes) {
        std::vector<Got> answers;
        std::size_t used = 0;
        while (used < bytes.size()) {
            http::response_parser<http::string_body> parser;
            parser.header_limit(std::numeric_limits<std::uint32_t>::max());
            beast::error_code ec;
            parser.eager(true);
            used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
            if (ec || !parser.is_done()) {
                ADD_FAILURE() << "unparsable answer: " << ec.message();
                break;
            }
            std::size_t count = 0;
            for (const auto& f : parser.get()) {
                count += f.name_string() == "a" && f.value() == "b" ? 1 : 0;
            }
            answers.push_back({parser.get().result_int(), count, parser.get().body()});
        }
        return answers;
    };
    struct Shape {
        const char* what;
        std::string head;  // the status line, the framing field and one of the site's hop alone
        std::string body;  // after the header's blank line
        bool interim;      // the answer follows a 103 with as many fields
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\n";
    const Shape shapes[] = {
        {"plain", ok + "Content-Length: 5\r\n", "hello", false},
        {"chunked", ok + "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", false},
        {"after a 103", ok + "Content-Length: 5\r\n", "hello", true},
    };
    for (const Shape& shape : shapes) {
        // 0: as many as the header's bound holds.
        for (std::size_t count : {1, 100, 3000, 5000, 0}) {
            if (count == 0) {
                count = (64 * 1024 - shape.head.size() - 2) / field.size();
            }
            std::string fields;
            for (std::size_t i = 0; i < count; ++i) {
                fields += field;
            }
            const std::string sent =
                (shape.interim ? "HTTP/1.1 103 Early Hints\r\n" + fields + "\r\n" : "") +
                shape.head + fields + "\r\n" + shape.body;
            SCOPED_TRACE(std::to_string(count) + " fields, " + shape.what);
            std::vector<Got> answers =
                read(exchange("POST " + site("/raw") +
                              " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                              "\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n\r\n" +
                              sent + get("/size/3", "Connection: close\r\n")));
            ASSERT_EQ(answers.size(), shape.interim ? 3u : 2u);
            if (shape.interim) {
                EXPECT_EQ(answers.front().status, 103u);
                EXPECT_EQ(answers.front().fields, count);
                answers.erase(answers.begin());
            }
            EXPECT_EQ(answers[0].status, 200u);
            EXPECT_EQ(answers[0].fields, count);
            EXPECT_EQ(answers[0].body, "hello");
            EXPECT_EQ(answers[1].body, "abc");
        }
    }
}

// A trailer field longer than any header field can be (a value of 65,534 bytes or more, which
// Beast's fields cannot hold; the header bounds keep header fields below it) fails its message as
// malformed framing, whether the site or the browser sends it: the browser's connection ends (a
// 502 or 400 in place of an answer not yet begun), the site's fault is logged as a warning, and
// the proxy serves on and stops. One of exactly the bound is dropped as any trailer is.
TEST_F(ProxyTest, TrailerFieldsOverTheFieldBoundFailTheirMessage) {
    LogCapture log;
    startProxy();
    trustUpstream(m_upstream->port());
    const auto trailer = [](std::size_t value) {
        return "0\r\nX-Long: " + std::string(value, 't') + "\r\n\r\n";
    };
    const auto answer = [&](std::size_t value) {
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" +
               trailer(value);
    };
    const auto post = [&](const std::string& path, const std::string& fields,
                          const std::string& body) {
        return "POST " + site(path) + " HTTP/1.1\r\nHost: localhost\r\n" + fields +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto upload = [&](const std::string& fields, std::size_t value) {
        return "POST " + site("/echo-length") + " HTTP/1.1\r\nHost: localhost\r\n" + fields +
               "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + trailer(value);
    };
    const std::string secret = "X-Tvlink-Proxy-Auth: " + kSecret + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        unsigned status;     // 0: the site's answer, a 502 or cut short
        std::string answer;  // the body, or the reason phrase of the proxy's own answer
        bool keeps;
    };
    const Case cases[] = {
        {"the site's, at the bound", post("/raw", secret, answer(65533)), 200, "hello", true},
        {"the site's, over it", post("/raw", secret, answer(65534)), 0, "", false},
        {"a forwarded request's, at the bound", upload(secret, 65533), 200, "length=5", true},
        {"a forwarded request's, over it", upload(secret, 65534), 400, "Malformed request body",
         false},
        {"a refused request's, over it", upload("", 65534), 307, "No proxy auth data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        tcp::socket s = connect(io);
        asio::write(s, asio::buffer(c.request + get("/size/3", "Connection: close\r\n")));
        bool closed = false;
        const std::string bytes = readUntilClosed(s, closed, std::chrono::seconds(20));
        ASSERT_TRUE(closed) << "the connection was left open: " << bytes.substr(0, 300);
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        beast::error_code ec;
        const std::size_t used = parser.put(asio::buffer(bytes), ec);
        if (c.status == 0) {
            // As curl reads it: a 502, or a chunked answer without its end.
            const bool refused = parser.is_header_done() && parser.get().result_int() == 502;
            EXPECT_TRUE(refused ? parser.get().reason() == "Malformed response"
                                : !parser.is_done() && ec == http::error::need_more)
                << bytes.substr(0, 300);
            continue;
        }
        ASSERT_TRUE(parser.is_done()) << ec.message() << ": " << bytes.substr(0, 300);
        EXPECT_EQ(parser.get().result_int(), c.status);
        EXPECT_EQ(c.status == 200 ? parser.get().body() : std::string(parser.get().reason()),
                  c.answer);
        EXPECT_EQ(bytes.find("abc", used) != std::string::npos, c.keeps) << bytes.substr(used);
    }
    EXPECT_EQ(curl(site("/size/3")).body, "abc");
    m_server->stop();
    m_server.reset();
    EXPECT_NE(log.text().find("[warning] The site's answer was refused: malformed chunk framing "
                              "or trailer"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
}

// A site that ends the connection in the middle of the TLS handshake: the browser is sent to the
// error page, as for a handshake the site refuses, and the log says why.
TEST_F(ProxyTest, SiteThatEndsTheHandshakeSendsTheBrowserToTheErrorPage) {
    LogCapture log;
    startProxy();
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    trustUpstream(port);
    std::thread ending([&acceptor] {
        tcp::socket s(acceptor.get_executor());
        acceptor.accept(s);
        char hello[512];
        beast::error_code ec;
        s.read_some(asio::buffer(hello), ec);  // the client's hello, then the end
    });
    const Answer a = curl(site("/a", port));
    ending.join();
    EXPECT_EQ(a.status, 307u);
    EXPECT_EQ(a.reason.rfind("HTTP/1.1 307 handshake failed: ", 0), 0u) << a.reason;
    EXPECT_EQ(a.location,
              kError + "?url=http://localhost:" + std::to_string(port) + "&errorCode=1");
    EXPECT_NE(log.text().find("[warning]"), std::string::npos) << log.text();
}

// A site that ends its kept connection (its keep-alive time over) while the browser's next request
// waits for its turn: that request never reached the site, so the browser's connection ends
// without an answer, as the site's did, and the browser sends it again on a new one; no 502.
TEST_F(ProxyTest, RequestThatMissedTheSitesIdleCloseIsLeftUnanswered) {
    LogCapture log;
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::size_t seen = m_upstream->requestHeaders().size();
    const std::string bytes =
        exchange("POST " + site("/idle-close") +
                 " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                 "\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer +
                 get("/size/3"));
    const auto answers = parseAnswers(bytes);
    ASSERT_EQ(answers.size(), 1u) << bytes;
    EXPECT_EQ(answers[0].body, "ok");
    EXPECT_EQ(m_upstream->requestHeaders().size(), seen + 1);
    EXPECT_EQ(curl(site("/size/3")).body, "abc");
    EXPECT_EQ(log.text().find("[warning]"), std::string::npos) << log.text();
}

// A browser that closes its kept connection to a site that never answers the proxy's close_notify:
// both of the proxy's sockets go at once, not when the read timeout runs out.
TEST_F(ProxyTest, SiteThatIgnoresCloseNotifyHoldsNoSocket) {
    ProxySettings settings;
    settings.readTimeout = std::chrono::minutes(2);
    startProxy(settings);
    trustUpstream(m_upstream->port());
    const std::size_t before = openSockets();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
        asio::io_context io;
        tcp::socket s = connect(io);
        asio::write(
            s, asio::buffer("POST " + site("/deaf") +
                            " HTTP/1.1\r\nHost: localhost\r\nX-Tvlink-Proxy-Auth: " + kSecret +
                            "\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                            answer));
        EXPECT_NE(readUntilText(s, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
    }
    EXPECT_TRUE(waitFor([&] { return m_upstream->openConnections() == 0; }));
    EXPECT_TRUE(waitFor([&] { return openSockets() <= before; }))
        << openSockets() << " sockets open, " << before << " before";
}

// Targets reach the site in origin form: a query right after the authority under the path "/".
// CONNECT, absolute or not, opens no tunnel and reaches no site.
TEST_F(ProxyTest, TargetsGoInOriginFormAndConnectIsRefused) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string authority = "localhost:" + std::to_string(m_upstream->port());
    const std::string secret = "X-Tvlink-Proxy-Auth: " + kSecret + "\r\n";
    const std::size_t seen = m_upstream->requestHeaders().size();
    const auto answers = parseAnswers(
        exchange("CONNECT http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n" +
                 secret + "\r\nGET http://" + authority + "?x=1 HTTP/1.1\r\nHost: " + authority +
                 "\r\n" + secret + "\r\nCONNECT http://" + authority + "/ HTTP/1.1\r\nHost: x\r\n" +
                 secret + "Connection: close\r\n\r\n"));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 400u);
    EXPECT_EQ(answers[0].reason, "CONNECT is not supported");
    EXPECT_EQ(answers[1].status, 404u);  // the test site has no page there
    EXPECT_EQ(answers[2].status, 400u);
    EXPECT_EQ(answers[2].reason, "CONNECT is not supported");
    const auto headers = m_upstream->requestHeaders();
    ASSERT_EQ(headers.size(), seen + 1);
    EXPECT_EQ(headers.back().rfind("GET /?x=1 HTTP/1.1\r\n", 0), 0u) << headers.back();
    // The authority form, as curl -p and browsers send it, has no scheme: first on a connection,
    // and after an answer, where it ends the connection as any target that cannot be read.
    const std::string tunnel =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + secret + "\r\n";
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "after an answer" : "first");
        const auto refused = parseAnswers(exchange((later ? get("/size/2") : "") + tunnel +
                                                   get("/size/3", "Connection: close\r\n")));
        ASSERT_GE(refused.size(), later ? 2u : 1u);
        EXPECT_EQ(refused[later ? 1 : 0].status, 400u);
        EXPECT_EQ(refused[later ? 1 : 0].reason, "Wrong URI: no scheme");
    }
    for (const std::string& header : m_upstream->requestHeaders()) {
        EXPECT_NE(header.rfind("CONNECT", 0), 0u) << header;
    }
}

// A chunked body that breaks off in malformed framing, forwarded in part or refused: the browser
// gets a 400 that closes the connection, and nothing is logged as an error of the proxy's.
TEST_F(ProxyTest, MalformedRequestBodyGets400) {
    startProxy();
    trustUpstream(m_upstream->port());
    const std::string malformed = "5\r\nhello\r\nzz\r\nx\r\n0\r\n\r\n";
    struct Case {
        const char* what;
        std::string fields;
        unsigned status;
        std::string reason;
    };
    const Case cases[] = {
        {"forwarded", "Host: localhost\r\n", 400, "Malformed request body"},
        {"refused", "Host: a\r\nHost: b\r\n", 400,
         "There must be exactly one Host field in HTTP header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const std::string bytes =
            exchange("POST " + site("/echo-length") + " HTTP/1.1\r\n" + c.fields +
                     "X-Tvlink-Proxy-Auth: " + kSecret + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     malformed + get("/size/3"));
        const auto answers = parseAnswers(bytes);
        ASSERT_EQ(answers.size(), 1u) << bytes;
        EXPECT_EQ(answers[0].status, c.status);
        EXPECT_EQ(answers[0].reason, c.reason);
        EXPECT_EQ(answers[0].connection, "close");
        m_server->stop();
        m_server.reset();
        EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
        startProxy();
    }
}
