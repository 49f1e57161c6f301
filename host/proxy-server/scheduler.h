// The fiber scheduling algorithm of the proxy's server thread: ready fibers run first in, first
// out, and whenever none is ready the thread waits in the asio I/O context, so completions of
// asynchronous operations wake the fibers that wait for them. Installed by Server::run.
//
// Boost.Fiber waits on its dispatcher context, whose stack it chooses itself (Boost 1.74: 128 KiB
// of heap without a guard page). Every completion handler runs inside that wait: Beast's parser,
// OpenSSL's handshake with the token's signing and the certificate checks. So the wait runs the
// I/O context on a stack of the scheduler's own, a FiberStack with its guard page.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/context/fiber.hpp>
#include <boost/fiber/algo/algorithm.hpp>
#include <boost/fiber/context.hpp>

#include <chrono>
#include <deque>

class Scheduler final : public boost::fibers::algo::algorithm {
public:
    // Makes the scheduler the calling thread's, before any fiber starts there. Raises
    // std::bad_alloc when the stack of its I/O cannot be mapped.
    static void install(boost::asio::io_context& ioContext);
    ~Scheduler() override;

    void awakened(boost::fibers::context* ctx) noexcept override;
    boost::fibers::context* pick_next() noexcept override;
    bool has_ready_fibers() const noexcept override;
    void suspend_until(std::chrono::steady_clock::time_point const& deadline) noexcept override;
    void notify() noexcept override;

private:
    explicit Scheduler(boost::asio::io_context& ioContext);
    // On the I/O stack: runs the I/O context for one completion handler, until the deadline.
    void runOne() noexcept;

    boost::asio::io_context& m_ioContext;
    // Keeps the context from running out of work, so a wait with only sleeping fibers blocks
    // until the deadline instead of returning at once.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::deque<boost::fibers::context*> m_readyQueue;
    // The I/O stack's context, between two waits suspended where it hands control back. It is no
    // fiber of Boost.Fiber's: to the fiber library the handlers still run in its dispatcher's
    // wait, as they must (they make fibers ready and never suspend).
    boost::context::fiber m_io;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_ending = false;
};
