// The GOST columns' load: wrk has no GOST, so this client makes the load on all sides in the
// same way. Each of <connections> threads repeats, for <seconds>: connect, (GOST TLS 1.2 handshake
// with tvengine, suite 0xC102, the server's chain and the name localhost checked), one GET, read
// the answer to its Content-Length, close. gnutls-serv answers HTTP/1.0 and closes after each
// answer, so a connection per request is what either side gets. Prints "<requests/s> <MB/s>" of
// whole 200 answers; failed exchanges are counted on standard error with their reasons, and more
// than one in a hundred (or no whole answer) fails the run.
// Mode "tls" makes a full handshake on every connection; "tls-resume" offers the session of its
// last handshake, as the proxy does upstream.
// Usage: proxy_bench_gost_load <seconds> <connections> tls|tls-resume <port> <path> <ca file>
//        proxy_bench_gost_load <seconds> <connections> plain <port> <path> <upstream port> <secret>
#include <openssl/engine.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback-socket.h"
#include "tv_engine.h"

namespace {

struct Totals {
    std::atomic<long> requests{0};
    std::atomic<long> bytes{0};
    std::atomic<long> failures{0};
    std::mutex mutex;
    std::map<std::string, long> reasons;  // of the failures

    void fail(const std::string& why) {
        ++failures;
        const std::lock_guard<std::mutex> lock(mutex);
        ++reasons[why];
    }
};

int connectTo(uint16_t port) {
    const int fd = testing_support::connectLoopback(port);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One connection, one request; the body's size, or -1 when the answer is not a whole 200 (`why`
// tells what went wrong).
template <typename Write, typename Read>
long exchange(const std::string& request, Write write, Read read, std::string& why) {
    why = "request not sent";
    if (!write(request.data(), static_cast<int>(request.size()))) {
        return -1;
    }
    why = "no whole answer header";
    std::string head;
    char buffer[65536];
    std::size_t end = std::string::npos;
    long body = 0;
    while (end == std::string::npos) {
        const int got = read(buffer, static_cast<int>(sizeof buffer));
        if (got <= 0) {
            return -1;
        }
        head.append(buffer, got);
        end = head.find("\r\n\r\n");
    }
    why = "answer: " + head.substr(0, head.find('\r'));
    if (head.compare(0, 9, "HTTP/1.0 ") != 0 && head.compare(0, 9, "HTTP/1.1 ") != 0) {
        return -1;
    }
    if (head.compare(9, 3, "200") != 0) {
        return -1;
    }
    why = "answer without Content-Length";
    const auto length = head.find("Content-Length:");
    if (length == std::string::npos || length > end) {
        return -1;
    }
    why = "short body";
    const long expected = std::strtol(head.c_str() + length + 15, nullptr, 10);
    body = static_cast<long>(head.size() - end - 4);
    while (body < expected) {
        const int got = read(buffer, static_cast<int>(sizeof buffer));
        if (got <= 0) {
            return -1;
        }
        body += got;
    }
    return body == expected ? body : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 3 ? argv[3] : "";
    const bool resume = mode == "tls-resume";
    if (!(((mode == "tls" || resume) && argc == 7) || (mode == "plain" && argc == 8))) {
        std::cerr
            << "usage: proxy_bench_gost_load <seconds> <connections> tls|tls-resume <port> <path>"
               " <ca file>\n"
               "       proxy_bench_gost_load <seconds> <connections> plain <port> <path>"
               " <upstream port> <secret>\n";
        return 2;
    }
    const double seconds = std::stod(argv[1]);
    const int connections = std::stoi(argv[2]);
    const auto port = static_cast<uint16_t>(std::stoul(argv[4]));
    const std::string path = argv[5];

    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(nullptr, &SSL_CTX_free);
    std::string request;
    if (mode != "plain") {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        ENGINE* engine = nullptr;
        if (tv_eng_load_engine() != 1 || (engine = tv_eng_get0_engine()) == nullptr ||
            ENGINE_init(engine) != 1 || ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) {
            std::cerr << "tvengine does not start\n";
            return 1;
        }
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list(ctx.get(), "IANA-GOST2012-GOST8912-GOST8912") != 1 ||
            SSL_CTX_load_verify_locations(ctx.get(), argv[6], nullptr) != 1) {
            std::cerr << "no GOST client context\n";
            return 1;
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        // Sessions are kept by each thread itself (tls-resume), never by OpenSSL's cache.
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
        request = "GET " + path + " HTTP/1.1\r\nHost: localhost:" + argv[4] + "\r\n\r\n";
    } else {
        request = "GET http://localhost:" + std::string(argv[6]) + path +
                  " HTTP/1.1\r\nHost: localhost:" + argv[6] +
                  "\r\nX-Tvlink-Proxy-Auth: " + argv[7] + "\r\n\r\n";
    }

    Totals totals;
    const auto start = std::chrono::steady_clock::now();
    const auto stopAt = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            SSL_SESSION* last = nullptr;  // tls-resume: offered to the next connection
            while (std::chrono::steady_clock::now() < stopAt) {
                const int fd = connectTo(port);
                if (fd < 0) {
                    totals.fail("connect");
                    continue;
                }
                long body = -1;
                std::string why = "TLS handshake";
                if (ctx) {
                    SSL* ssl = SSL_new(ctx.get());
                    SSL_set_fd(ssl, fd);
                    SSL_set_tlsext_host_name(ssl, "localhost");
                    SSL_set1_host(ssl, "localhost");
                    if (resume && last != nullptr) {
                        SSL_set_session(ssl, last);
                    }
                    if (SSL_connect(ssl) == 1) {
                        body = exchange(
                            request,
                            [ssl](const char* d, int n) { return SSL_write(ssl, d, n) == n; },
                            [ssl](char* d, int n) { return SSL_read(ssl, d, n); }, why);
                        SSL_shutdown(ssl);
                        if (resume) {
                            SSL_SESSION_free(last);
                            last = SSL_get1_session(ssl);
                        }
                    }
                    SSL_free(ssl);
                } else {
                    body = exchange(
                        request,
                        [fd](const char* d, int n) { return send(fd, d, n, MSG_NOSIGNAL) == n; },
                        [fd](char* d, int n) { return static_cast<int>(recv(fd, d, n, 0)); }, why);
                }
                close(fd);
                if (body < 0) {
                    totals.fail(why);
                } else {
                    ++totals.requests;
                    totals.bytes += body;
                }
            }
            SSL_SESSION_free(last);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (totals.failures > 0) {
        std::cerr << totals.failures << " failed exchanges, " << totals.requests << " whole:";
        for (const auto& [why, count] : totals.reasons) {
            std::cerr << " " << why << " (" << count << ")";
        }
        std::cerr << "\n";
    }
    // A server under load may drop a handshake now and then; more than one in a hundred, or no
    // answer at all, spoils the figure.
    if (totals.requests == 0 || totals.failures * 100 > totals.requests) {
        return 1;
    }
    std::printf("%.1f %.2f\n", totals.requests / elapsed, totals.bytes / elapsed / 1048576.0);
    return 0;
}
