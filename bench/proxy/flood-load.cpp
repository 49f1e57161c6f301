// The proxy's latency for the browser while peers without the secret flood it: <connections>
// connections that each send the start of a request header and never finish it, so the proxy
// holds them until its header deadline and then tears them down all at once. Meanwhile one
// browser thread sends requests with the secret on a new connection each, and another on one
// kept connection, 10 ms apart, and the time from connect (or send) to the whole answer is
// recorded. Phases: "quiet" (no flood), "burst" (one flood, until the proxy has closed it),
// "reopen" (every flood connection the proxy closes is opened again, for <reopen seconds>).
// Prints one line per phase and browser: requests, failures, p50/p95/p99/max in ms.
// Usage: proxy_bench_flood <proxy port> <upstream port> <secret> <connections> <reopen seconds>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback-socket.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Latencies {
    std::mutex mutex;
    std::vector<double> ms;
    long failures = 0;

    void add(double value) {
        const std::lock_guard<std::mutex> lock(mutex);
        ms.push_back(value);
    }
    void fail() {
        const std::lock_guard<std::mutex> lock(mutex);
        ++failures;
    }
    // Empties the record and prints its figures; returns the p99.
    double report(const char* phase, const char* browser) {
        const std::lock_guard<std::mutex> lock(mutex);
        std::sort(ms.begin(), ms.end());
        const auto at = [this](double q) {
            return ms.empty() ? 0.0
                              : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
        };
        std::printf("%-7s %-15s %6zu %5ld %8.1f %8.1f %8.1f %8.1f\n", phase, browser, ms.size(),
                    failures, at(0.50), at(0.95), at(0.99), ms.empty() ? 0.0 : ms.back());
        std::fflush(stdout);
        const double p99 = at(0.99);
        ms.clear();
        failures = 0;
        return p99;
    }
};

void setTimeouts(int fd) {
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sends the request and reads one whole answer with a Content-Length; false on any failure.
bool exchange(int fd, const std::string& request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        answer.append(buffer, static_cast<size_t>(got));
        const auto end = answer.find("\r\n\r\n");
        if (end == std::string::npos) {
            continue;
        }
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
            return false;
        }
        const auto length = answer.find("Content-Length: ");
        if (length == std::string::npos || length > end) {
            return false;
        }
        const size_t body = std::strtoul(answer.c_str() + length + 16, nullptr, 10);
        if (answer.size() >= end + 4 + body) {
            return true;
        }
    }
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The browser: a request every 10 ms until `stop`, on a new connection each or on one kept.
void browse(uint16_t proxyPort, const std::string& request, bool kept, Latencies& record,
            Latencies& connects, const std::atomic<bool>& stop) {
    int fd = -1;
    while (!stop) {
        const auto start = Clock::now();
        if (fd < 0) {
            fd = testing_support::connectLoopback(proxyPort);
            if (fd >= 0) {
                setTimeouts(fd);
                connects.add(since(start));
            }
        }
        if (fd >= 0 && exchange(fd, request)) {
            record.add(since(start));
        } else {
            record.fail();
            if (fd >= 0) {
                close(fd);
            }
            fd = -1;
        }
        if (!kept && fd >= 0) {
            close(fd);
            fd = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) {
        close(fd);
    }
}

// Peers without the secret: each connects, sends the start of a header and waits.
class Flood {
public:
    Flood(uint16_t port, std::string start) : m_port(port), m_start(std::move(start)) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
    }
    ~Flood() {
        for (int fd : m_open) {
            close(fd);
        }
        close(m_epoll);
    }

    // Opens `count` connections; then runs until the proxy has closed them all, or, with
    // reopenUntil in the future, opens each closed one again until then. Returns the
    // connections the proxy closed.
    long run(size_t count, Clock::time_point reopenUntil, Clock::time_point giveUp) {
        for (size_t i = 0; i < count; ++i) {
            open();
        }
        long closed = 0;
        std::vector<epoll_event> events(1024);
        while (!m_open.empty() && Clock::now() < giveUp) {
            const int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (events[i].events & EPOLLOUT) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error == 0) {
                        send(fd, m_start.data(), m_start.size(), MSG_NOSIGNAL);
                        epoll_event in{};
                        in.events = EPOLLIN | EPOLLRDHUP;
                        in.data.fd = fd;
                        epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &in);
                        continue;
                    }
                }
                char scratch[4096];
                const ssize_t got = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (got > 0 && !(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                    continue;
                }
                ++closed;
                forget(fd);
                if (Clock::now() < reopenUntil) {
                    open();
                }
            }
        }
        return closed;
    }

private:
    void open() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            close(fd);
            return;
        }
        epoll_event out{};
        out.events = EPOLLOUT | EPOLLRDHUP;
        out.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &out);
        m_open.push_back(fd);
    }
    void forget(int fd) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        const auto it = std::find(m_open.begin(), m_open.end(), fd);
        if (it != m_open.end()) {
            *it = m_open.back();
            m_open.pop_back();
        }
    }

    uint16_t m_port;
    std::string m_start;
    int m_epoll;
    std::vector<int> m_open;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: proxy_bench_flood <proxy port> <upstream port> <secret> <connections>"
                     " <reopen seconds>\n";
        return 2;
    }
    const auto proxyPort = static_cast<uint16_t>(std::stoul(argv[1]));
    const std::string upstream = argv[2];
    const std::string secret = argv[3];
    const auto connections = static_cast<size_t>(std::stoul(argv[4]));
    const double reopenSeconds = std::stod(argv[5]);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::string request = "GET http://localhost:" + upstream +
                                "/size/100 HTTP/1.1\r\nHost: localhost:" + upstream +
                                "\r\nX-Tvlink-Proxy-Auth: " + secret + "\r\n\r\n";
    const std::string floodStart = "GET http://localhost:" + upstream +
                                   "/size/100 HTTP/1.1\r\nHost: localhost:" + upstream + "\r\n";

    Latencies fresh;
    Latencies kept;
    Latencies connects;
    std::printf("%-7s %-15s %6s %5s %8s %8s %8s %8s\n", "phase", "browser", "rq", "fail", "p50 ms",
                "p95 ms", "p99 ms", "max ms");
    // The browser's p99 during the floods, against the goal of under 200 ms.
    constexpr double kGoalMs = 200;
    std::string short_;
    const auto phase = [&](const char* name, auto body) {
        std::atomic<bool> stop{false};
        Latencies unused;
        std::thread a([&] { browse(proxyPort, request, false, fresh, connects, stop); });
        std::thread b([&] { browse(proxyPort, request, true, kept, unused, stop); });
        const std::string note = body();
        stop = true;
        a.join();
        b.join();
        const double freshP99 = fresh.report(name, "new connection");
        connects.report(name, " its connect");
        const double keptP99 = kept.report(name, "kept connection");
        for (const auto& [browser, p99] :
             {std::pair<const char*, double>{"new connection", freshP99},
              {"kept connection", keptP99}}) {
            if (std::string(name) != "quiet" && p99 >= kGoalMs) {
                short_ += std::string(short_.empty() ? "" : "; ") + name + ", " + browser + " at " +
                          std::to_string(static_cast<int>(p99)) + " ms";
            }
        }
        if (!note.empty()) {
            std::printf("        %s\n", note.c_str());
        }
    };
    phase("quiet", [] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return std::string();
    });
    phase("burst", [&] {
        Flood flood(proxyPort, floodStart);
        const auto start = Clock::now();
        const long closed = flood.run(connections, start, start + std::chrono::seconds(60));
        return "burst: " + std::to_string(connections) + " flood connections, " +
               std::to_string(closed) + " closed by the proxy in " +
               std::to_string(static_cast<int>(since(start) / 1000)) + " s";
    });
    phase("reopen", [&] {
        Flood flood(proxyPort, floodStart);
        const auto start = Clock::now();
        const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(reopenSeconds));
        const long closed = flood.run(connections, until, until + std::chrono::seconds(60));
        return "reopen: " + std::to_string(connections) + " flood connections kept open for " +
               std::to_string(static_cast<int>(reopenSeconds)) + " s, " + std::to_string(closed) +
               " closed by the proxy";
    });
    std::printf("goal p99 < %.0f ms during floods: %s\n", kGoalMs,
                short_.empty() ? "met in every phase" : ("falls short: " + short_).c_str());
    return 0;
}
