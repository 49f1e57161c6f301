// The proxy thread's fiber scheduler over the asio I/O context.
#include "scheduler.h"

#include <exception>

#include "logger.h"

Scheduler::Scheduler(boost::asio::io_context& ioContext)
    : m_ioContext(ioContext), m_work(boost::asio::make_work_guard(ioContext)) {}

Scheduler::~Scheduler() = default;

void Scheduler::awakened(boost::fibers::context* ctx) noexcept {
    m_readyQueue.push_back(ctx);
}

boost::fibers::context* Scheduler::pick_next() noexcept {
    if (m_readyQueue.empty()) {
        return nullptr;
    }
    boost::fibers::context* const ctx = m_readyQueue.front();
    m_readyQueue.pop_front();
    return ctx;
}

bool Scheduler::has_ready_fibers() const noexcept {
    return !m_readyQueue.empty();
}

void Scheduler::suspend_until(std::chrono::steady_clock::time_point const& deadline) noexcept {
    try {
        if (m_ioContext.stopped()) {
            m_ioContext.restart();
        }
        m_ioContext.run_one_until(deadline);
    } catch (const std::exception& e) {
        try {
            TVLOG(error) << e.what();
        } catch (...) {
        }
    } catch (...) {
    }
}

void Scheduler::notify() noexcept {
    m_ioContext.stop();
}
