// The proxy listener: ports, loopback only, concurrent connections on one thread, a failing
// callback, stopping.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <system_error>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log-capture.h"
#include "server.h"
#include "yield.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Echoes one line back: reads up to '\n' and writes it back.
void echoLine(tcp::socket socket) {
    // Each byte is its own read, so the connection's fiber suspends in the Scheduler at every one;
    // the loop stops only after the '\n' has been pushed, so the answer ends with it. A peer that
    // closes first makes the plain yield raise, which Server::launch catches and logs.
    std::string line;
    char c = 0;
    while (c != '\n') {
        socket.async_read_some(asio::buffer(&c, 1), yield);
        line.push_back(c);
    }
    asio::async_write(socket, asio::buffer(line), yield);
}

// Blocking, on the test's own thread: it reads exactly as many bytes as it sent, so it returns
// only once the whole line has been echoed.
std::string askLine(tcp::socket& s, const std::string& line) {
    asio::write(s, asio::buffer(line));
    std::string answer(line.size(), '\0');
    asio::read(s, asio::buffer(answer));
    return answer;
}

// The connect completes once the system's listen backlog has taken the connection, whether or not
// the server has accepted it yet.
tcp::socket connectTo(asio::io_context& io, uint16_t port) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return s;
}

}  // namespace

TEST(Server, ListensOnASystemChosenPortOnLoopbackOnly) {
    Server server(echoLine);
    server.start();
    // setPort was never called, so start bound port 0 and the system chose one.
    ASSERT_NE(server.port(), 0);
    asio::io_context io;
    tcp::socket s = connectTo(io, server.port());
    EXPECT_EQ(askLine(s, "hello\n"), "hello\n");
    server.stop();
}

// The probe learns a port that is free and gives it up at stop; start sets reuse_address only for
// a set port, so the second bind may take it again.
TEST(Server, ListensOnExactlyTheSetPort) {
    uint16_t wanted = 0;
    {
        Server probe(echoLine);
        probe.start();
        wanted = probe.port();
        probe.stop();
    }
    Server server(echoLine);
    server.setPort(wanted);
    server.start();
    EXPECT_EQ(server.port(), wanted);
    server.stop();
}

TEST(Server, PortOfAServerNotStartedRaises) {
    Server server(echoLine);
    // local_endpoint on an acceptor that was never opened fails, and port() passes that on.
    EXPECT_THROW(server.port(), boost::system::system_error);
}

TEST(Server, ServesTwoConnectionsAtOnceOnItsOneThread) {
    Server server(echoLine);
    server.start();
    asio::io_context io;
    tcp::socket first = connectTo(io, server.port());
    // Without its newline, the first connection's fiber stays suspended in its read; the second is
    // still answered meanwhile.
    asio::write(first, asio::buffer(std::string("partial")));  // its fiber waits for the rest
    tcp::socket second = connectTo(io, server.port());
    EXPECT_EQ(askLine(second, "second\n"), "second\n");
    asio::write(first, asio::buffer(std::string("\n")));
    std::string answer(8, '\0');
    asio::read(first, asio::buffer(answer));
    EXPECT_EQ(answer, "partial\n");
    server.stop();
}

TEST(Server, ConnectionsBeyondTheCapWaitUntilOneEnds) {
    std::atomic<int> served{0};
    Server server([&served](tcp::socket socket) {
        ++served;
        echoLine(std::move(socket));
    });
    // Trace with a cap of 2: after two accepts m_live is 2, so run calls makeRoom. With no room
    // hook it sets m_roomWanted and waits up to one second on m_roomWait, then checks again. The
    // third connection meanwhile stays in the backlog.
    server.setMaxConnections(2);
    server.start();
    asio::io_context io;
    tcp::socket first = connectTo(io, server.port());
    tcp::socket second = connectTo(io, server.port());
    tcp::socket third = connectTo(io, server.port());  // accepted by the system's backlog only
    asio::write(third, asio::buffer(std::string("third\n")));
    while (served < 2) {
        std::this_thread::yield();
    }
    // Gives a wrongly accepted third connection time to show up in `served`.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(served, 2);
    // Its end calls ended(): m_live drops to 1, and because m_roomWanted was set, m_roomWait is
    // cancelled, so the listener accepts the third at once.
    EXPECT_EQ(askLine(first, "first\n"), "first\n");  // its connection ends: room for the third
    std::string answer(6, '\0');
    asio::read(third, asio::buffer(answer));
    EXPECT_EQ(answer, "third\n");
    EXPECT_EQ(served, 3);
    EXPECT_EQ(askLine(second, "second\n"), "second\n");
    server.stop();
}

TEST(Server, StartRaisesTheSoftDescriptorLimitToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // Below the hard limit whenever that is above 256, so the raise made by start can be seen.
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Server server(echoLine);
    server.start();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    server.stop();
}

// A start that fails for want of descriptors (the listener's, or a worker's reactor after others
// have started) raises, and the server is then destroyed without ending the program: each limit
// from the descriptors open now upwards, in a child process whose hard limit it is.
TEST(Server, AStartShortOfDescriptorsRaisesAndEndsItsWorkers) {
    // Counts this process's open descriptors by listing /proc/self/fd, skipping "." and "..".
    std::size_t open = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            open += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
        --open;  // the listing's own descriptor
    }
    int started = 0;
    // Each child gets open+spare as both soft and hard limit. Small values fail at the listener or
    // at a later worker's reactor, larger ones let start succeed. Exit status 4 means setrlimit
    // failed, 5 means start and stop succeeded, and 0 means start raised.
    for (std::size_t spare = 1; spare <= 16; ++spare) {
        SCOPED_TRACE(spare);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit limit{open + spare, open + spare};
            int status = ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : 4;
            {
                Server server(echoLine);
                server.setThreads(4);
                try {
                    server.start();
                    server.stop();
                    status = status != 0 ? status : 5;
                } catch (const std::exception&) {
                }
            }
            _exit(status);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A destroyed server with a joinable thread would call std::terminate and end the child by
        // signal.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        ASSERT_NE(WEXITSTATUS(status), 4);
        started += WEXITSTATUS(status) == 5 ? 1 : 0;
    }
    // Proves the range reaches a limit large enough, so the failing limits below it were failures
    // of descriptors alone.
    EXPECT_GT(started, 0) << "no limit let the server start";
}

TEST(Server, ThrowingCallbackIsLoggedAndAcceptingGoesOn) {
    LogCapture log;
    std::atomic<int> calls{0};
    Server server([&calls](tcp::socket socket) {
        if (calls++ == 0) {
            throw std::runtime_error("callback failed once");
        }
        echoLine(std::move(socket));
    });
    server.start();
    asio::io_context io;
    {
        tcp::socket s = connectTo(io, server.port());
        char c;
        boost::system::error_code ec;
        // The socket moved into the callback is destroyed when the callback throws, which closes
        // the connection, so this read ends in an error.
        s.read_some(asio::buffer(&c, 1), ec);  // closed by the failed callback
        EXPECT_TRUE(ec);
    }
    tcp::socket s = connectTo(io, server.port());
    EXPECT_EQ(askLine(s, "again\n"), "again\n");
    server.stop();
    const std::string text = log.text();
    const auto first = text.find("callback failed once");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("callback failed once", first + 1), std::string::npos);
}

TEST(Server, FailedAcceptIsLoggedAndListeningGoesOn) {
    LogCapture log;
    Server server(echoLine);
    server.start();
    asio::io_context io;
    tcp::socket s(io);
    // Opened before the limit is lowered, so that only the server's accept lacks a descriptor.
    s.open(tcp::v4());  // the client's descriptor exists before the table is made full
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.') {
                ++open;
            }
        }
        ::closedir(fds);
        --open;  // the listing's own descriptor
    }
    rlimit full = saved;
    // The soft limit equals the descriptors already open, so accept fails. run logs it, sleeps 50
    // ms and tries again, and the connection waits in the backlog.
    full.rlim_cur = open;  // no descriptor left for the accepted socket
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    while (log.text().find("accept failed") == std::string::npos) {
        std::this_thread::yield();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Once the limit is restored, a later accept takes the same connection.
    EXPECT_EQ(askLine(s, "still here\n"), "still here\n");
    server.stop();
}

TEST(Server, StopReturnsAndASecondStopRaises) {
    Server server(echoLine);
    server.start();
    server.stop();
    try {
        // The server thread was joined by the first stop, so join fails with EINVAL.
        server.stop();
        ADD_FAILURE() << "second stop succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
}

TEST(Server, StopHookRunsAndDestructionStopsARunningServer) {
    // Atomic because the hook runs on the listener's thread, from the handler that stop posts.
    std::atomic<bool> hookRan{false};
    {
        Server server(echoLine, [&hookRan] { hookRan = true; });
        server.start();
        server.stop();
    }
    EXPECT_TRUE(hookRan);
    Server running(echoLine);
    // The thread is still joinable here, so ~Server calls stop.
    running.start();
    // destroyed while running: the destructor stops it
}
