// The fiber scheduler over asio: order of ready fibers, sleepers, waits that raise or hand back
// their error, a completion handler that throws and one that fails before it completes a wait; the
// guarded stacks of fibers and of completion handlers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log-capture.h"
#include "fiber-stack.h"
#include "scheduler.h"
#include "yield.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Runs body on the main fiber of a fresh thread that uses the Scheduler over io.
void onSchedulerThread(asio::io_context& io, const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            Scheduler::install(io);
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// A loopback port with nothing listening on it.
uint16_t closedPort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// Recursion `depth` frames of about 1 KiB deep.
std::size_t deeper(std::size_t depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return depth == 0 ? 0 : deeper(depth - 1) + static_cast<std::size_t>(frame[0]);
}

void recurseOnFiber(std::size_t depth) {
    boost::fibers::fiber fiber(std::allocator_arg, FiberStack(), [depth] { deeper(depth); });
    fiber.join();
}

// The room below `address` on its stack when that stack is a mapping of its own with an
// inaccessible page right below it, as FiberStack makes them; 0 otherwise.
std::size_t guardedRoomBelow(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::uintptr_t lastEnd = 0;
    std::string lastPermissions;
    std::uintptr_t lastSize = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::string permissions;
        fields >> std::hex >> begin >> dash >> end >> permissions;
        if (begin <= address && address < end) {
            const bool guarded = lastEnd == begin && lastPermissions.rfind("---", 0) == 0 &&
                                 lastSize == static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            return guarded && permissions.rfind("rw", 0) == 0 ? address - begin : 0;
        }
        lastEnd = end;
        lastPermissions = permissions;
        lastSize = end - begin;
    }
    return 0;
}

}  // namespace

// A fiber has its stated stack, and one that runs past it meets the guard page and ends the
// process instead of writing over other memory.
TEST(FiberStack, OverflowStopsAtTheGuardPage) {
    recurseOnFiber(FiberStack::kSize / 1024 / 2);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(recurseOnFiber(FiberStack::kSize / 1024 + 16), "");
}

TEST(Scheduler, ReadyFibersRunFirstInFirstOut) {
    asio::io_context io;
    std::vector<std::string> order;
    onSchedulerThread(io, [&] {
        boost::fibers::fiber a([&] {
            order.push_back("A1");
            boost::this_fiber::yield();
            order.push_back("A2");
        });
        boost::fibers::fiber b([&] {
            order.push_back("B1");
            boost::this_fiber::yield();
            order.push_back("B2");
        });
        a.join();
        b.join();
    });
    EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "A2", "B2"}));
}

TEST(Scheduler, SleepingFiberWakesWithoutNetworkEvents) {
    asio::io_context io;
    bool woke = false;
    onSchedulerThread(io, [&] {
        boost::fibers::fiber sleeper([&] {
            boost::this_fiber::sleep_for(std::chrono::milliseconds(50));
            woke = true;
        });
        sleeper.join();
    });
    EXPECT_TRUE(woke);
}

TEST(Scheduler, FailedWaitRaisesOrHandsBackTheError) {
    asio::io_context io;
    const tcp::endpoint nobody(asio::ip::address_v4::loopback(), closedPort());
    onSchedulerThread(io, [&] {
        tcp::socket raising(io);
        try {
            raising.async_connect(nobody, yield);
            ADD_FAILURE() << "connect to a closed port succeeded";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::connection_refused);
        }
        tcp::socket quiet(io);
        boost::system::error_code ec;
        quiet.async_connect(nobody, yield[ec]);
        EXPECT_EQ(ec, asio::error::connection_refused);
    });
}

TEST(Scheduler, ValueOfACompletedWaitIsReturned) {
    asio::io_context io;
    onSchedulerThread(io, [&] {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        boost::fibers::fiber client([&] {
            tcp::socket s(io);
            s.async_connect(acceptor.local_endpoint(), yield);
            const std::string text = "ping";
            EXPECT_EQ(s.async_write_some(asio::buffer(text), yield), 4u);
        });
        tcp::socket served = acceptor.async_accept(yield);
        char data[4];
        std::size_t got = 0;
        while (got < sizeof data) {
            got += served.async_read_some(asio::buffer(data + got, sizeof data - got), yield);
        }
        EXPECT_EQ(std::string(data, 4), "ping");
        client.join();
    });
}

// Completion handlers run Beast's parser, OpenSSL's handshake and the token's signing: they have a
// stack as large as a fiber's, with a guard page below it, not Boost's unguarded 128 KiB.
TEST(Scheduler, CompletionHandlersRunOnAGuardedStack) {
    asio::io_context io;
    onSchedulerThread(io, [&] {
        std::uintptr_t at = 0;
        std::size_t room = 0;
        asio::post(io, [&] {
            volatile char here = 0;
            at = reinterpret_cast<std::uintptr_t>(&here);
            room = guardedRoomBelow(at);
        });
        while (at == 0) {
            boost::this_fiber::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GT(room, FiberStack::kSize - 64 * 1024) << std::hex << at;
    });
}

// An exception that leaves a completion handler before it has called the waiting fiber's handler
// (Beast's parser throws for a field it cannot hold) ends that wait with an error: the fiber is
// not left suspended for good.
TEST(Scheduler, WaitWhoseCompletionFailsEndsInError) {
    LogCapture log;
    asio::io_context io;
    // An operation whose completion fails before it calls its handler.
    const auto failing = [&io](auto&& token) {
        return asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
            [&io](auto handler) {
                asio::post(io, [lost = std::move(handler)]() mutable {
                    throw std::length_error("field value too large");
                });
            },
            token);
    };
    onSchedulerThread(io, [&] {
        boost::system::error_code ec;
        EXPECT_EQ(failing(yield[ec]), 0u);
        EXPECT_TRUE(ec);
        EXPECT_THROW(failing(yield), boost::system::system_error);
        // A socket has no value to stand for a failed accept: the wait raises all the same.
        const auto failingAccept = [&io](auto&& token) {
            return asio::async_initiate<decltype(token),
                                        void(boost::system::error_code, tcp::socket)>(
                [&io](auto handler) {
                    asio::post(io, [lost = std::move(handler)]() mutable {
                        throw std::runtime_error("accept lost");
                    });
                },
                token);
        };
        EXPECT_THROW(failingAccept(yield[ec]), boost::system::system_error);
    });
    EXPECT_NE(log.text().find("field value too large"), std::string::npos);
}

TEST(Scheduler, ThrowingCompletionHandlerIsLoggedAndSchedulingGoesOn) {
    LogCapture log;
    asio::io_context io;
    bool otherRan = false;
    onSchedulerThread(io, [&] {
        asio::post(io, [] { throw std::runtime_error("handler exploded"); });
        boost::fibers::fiber other([&] {
            boost::this_fiber::sleep_for(std::chrono::milliseconds(10));
            otherRan = true;
        });
        other.join();
    });
    EXPECT_TRUE(otherRan);
    EXPECT_NE(log.text().find("handler exploded"), std::string::npos);
}
