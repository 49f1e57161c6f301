// The fiber scheduling algorithm of the proxy's server thread: ready fibers run first in, first
// out, and whenever none is ready the thread waits in the asio I/O context, so completions of
// asynchronous operations wake the fibers that wait for them. Installed by Server::run.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/fiber/algo/algorithm.hpp>
#include <boost/fiber/context.hpp>

#include <chrono>
#include <deque>

class Scheduler final : public boost::fibers::algo::algorithm {
public:
    explicit Scheduler(boost::asio::io_context& ioContext);
    ~Scheduler() override;

    void awakened(boost::fibers::context* ctx) noexcept override;
    boost::fibers::context* pick_next() noexcept override;
    bool has_ready_fibers() const noexcept override;
    void suspend_until(std::chrono::steady_clock::time_point const& deadline) noexcept override;
    void notify() noexcept override;

private:
    boost::asio::io_context& m_ioContext;
    // Keeps the context from running out of work, so a wait with only sleeping fibers blocks
    // until the deadline instead of returning at once.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::deque<boost::fibers::context*> m_readyQueue;
};
