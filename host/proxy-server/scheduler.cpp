// The proxy thread's fiber scheduler over the asio I/O context.
#include "scheduler.h"

#include <boost/fiber/scheduler.hpp>

#include <exception>
#include <memory>
#include <utility>

#include "fiber-stack.h"
#include "logger.h"

void Scheduler::install(boost::asio::io_context& ioContext) {
    // As boost::fibers::use_scheduling_algorithm, whose construction may not fail.
    boost::fibers::algo::algorithm::ptr_t scheduler(new Scheduler(ioContext));
    // Must run on the thread whose fibers it will schedule, as it replaces the active fiber's
    // scheduler algorithm.
    boost::fibers::context::active()->get_scheduler()->set_algo(std::move(scheduler));
}

// The work guard keeps the I/O context from stopping when no work is left, so run_one_until waits
// out the deadline; handlers run on m_io's own stack.
Scheduler::Scheduler(boost::asio::io_context& ioContext)
    : m_ioContext(ioContext),
      m_work(boost::asio::make_work_guard(ioContext)),
      m_io(std::allocator_arg, FiberStack(), [this](boost::context::fiber&& waiting) {
          // Each resume runs at most one handler, then switches back to the fiber that was
          // waiting.
          while (!m_ending) {
              runOne();
              waiting = std::move(waiting).resume();
          }
          return std::move(waiting);
      }) {}

Scheduler::~Scheduler() {
    // Lets the I/O stack's function return, so its context ends without being unwound.
    m_ending = true;
    // One last resume lets the loop see m_ending and return.
    m_io = std::move(m_io).resume();
}

void Scheduler::awakened(boost::fibers::context* ctx) noexcept {
    // First in, first out: fibers run in the order they became ready.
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
    m_deadline = deadline;
    // Runs one handler on the I/O stack, which may wake fibers through awakened, then comes back
    // here.
    m_io = std::move(m_io).resume();
}

void Scheduler::runOne() noexcept {
    try {
        if (m_ioContext.stopped()) {
            // notify leaves the context stopped; without the restart run_one_until would return at
            // once and no handler would run.
            m_ioContext.restart();
        }
        // Both handler exceptions and logging failures are swallowed here, since the function is
        // noexcept.
        m_ioContext.run_one_until(m_deadline);
    } catch (const std::exception& e) {
        try {
            TVLOG(error) << e.what();
        } catch (...) {
        }
    } catch (...) {
    }
}

void Scheduler::notify() noexcept {
    // Stopping makes a blocked run_one_until return, so suspend_until comes back and the newly
    // ready fiber can be picked.
    m_ioContext.stop();
}
