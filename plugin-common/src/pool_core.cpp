/*
 * Workers take tasks through nextTask, which counts them as idle while the queue is empty;
 * schedule, wait, resize and shutdown coordinate with them under one monitor and two condition
 * variables. Each worker thread holds a shared pointer to the core, so the core outlives its
 * handles until the last worker ends. Shrinking and shutdown never stop a thread directly: they
 * lower the target count, and workers above it end themselves.
 */
#include "threadpool/pool_core.h"

#include "Log.h"

#include <algorithm>
#include <system_error>

namespace boost {
namespace threadpool {

using Lock = std::unique_lock<std::recursive_mutex>;

pool_core::~pool_core() {
    // Only reached once every worker has ended and let go of the core; their threads were
    // joined or detached by shutdown.
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) {
            // Destroying a joinable std::thread calls std::terminate, so any thread still here is
            // detached.
            thread.detach();
        }
    }
}

bool pool_core::schedule(task_type task) {
    Lock lock(m_monitor);
    m_scheduler.push(std::move(task));
    m_taskOrTerminate.notify_one();
    return true;
}

void pool_core::wait(size_t threshold) {
    Lock lock(m_monitor);
    if (threshold == 0) {
        m_idleOrTerminated.wait(lock,
                                [this]() { return m_activeCount == 0 && m_scheduler.empty(); });
    } else {
        // One busy worker and three queued tasks give 4, for example, so wait(4) returns at once.
        m_idleOrTerminated.wait(
            lock, [this, threshold]() { return m_activeCount + m_scheduler.size() <= threshold; });
    }
}

bool pool_core::resize(size_t count) {
    Lock lock(m_monitor);
    if (m_terminate) {
        return false;
    }
    m_targetCount = count;
    if (count < m_workerCount) {
        m_taskOrTerminate.notify_all();
        return true;
    }
    while (m_workerCount < m_targetCount) {
        try {
            // Each thread keeps the core alive through this pointer; shared_from_this needs the
            // core to be owned by a shared_ptr already.
            std::shared_ptr<pool_core> self = shared_from_this();
            m_threads.emplace_back([self]() { self->workerLoop(); });
        } catch (const std::system_error&) {
            // Workers started before the failure keep running and stay counted.
            return false;
        }
        ++m_workerCount;
        // A new worker counts as active until nextTask first finds the queue empty.
        ++m_activeCount;
    }
    return true;
}

void pool_core::shutdown() {
    const bool self = onWorkerThread();
    if (!self) {
        wait(0);
    }
    std::vector<std::thread> threads;
    {
        Lock lock(m_monitor);
        m_terminate = true;
        m_targetCount = 0;
        m_taskOrTerminate.notify_all();
        if (self) {
            for (std::thread& thread : m_threads) {
                thread.detach();
            }
            m_threads.clear();
            return;
        }
        m_idleOrTerminated.wait(lock, [this]() { return m_activeCount == 0; });
        threads.swap(m_threads);
    }
    // The threads are joined after the lock is released, because ending workers still need the
    // monitor in nextTask and workerEnded.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

size_t pool_core::size() const {
    Lock lock(m_monitor);
    return m_workerCount;
}

size_t pool_core::active() const {
    Lock lock(m_monitor);
    return m_activeCount;
}

size_t pool_core::pending() const {
    Lock lock(m_monitor);
    return m_scheduler.size();
}

void pool_core::workerLoop() {
    task_type task;
    while (nextTask(task)) {
        try {
            if (task) {
                task();
            }
        } catch (const std::exception& e) {
            FBLOG_ERROR("worker pool", std::string("a task failed: ") + e.what());
        } catch (...) {
            FBLOG_ERROR("worker pool", "a task failed with an unknown exception");
        }
        // Drops the finished task and whatever it captured before the worker may sit idle.
        task = nullptr;
    }
    workerEnded();
}

bool pool_core::nextTask(task_type& task) {
    Lock lock(m_monitor);
    // Surplus workers end; while shutting down they first drain the queue.
    const auto surplus = [this]() {
        return m_workerCount > m_targetCount && (!m_terminate || m_scheduler.empty());
    };
    if (surplus()) {
        return false;
    }
    while (m_scheduler.empty()) {
        if (surplus()) {
            return false;
        }
        // The worker is idle while it waits, which can let a wait() caller's condition hold.
        --m_activeCount;
        m_idleOrTerminated.notify_all();
        m_taskOrTerminate.wait(lock);
        ++m_activeCount;
    }
    task = m_scheduler.pop();
    // One fewer queued task may satisfy a threshold wait.
    m_idleOrTerminated.notify_all();
    return true;
}

void pool_core::workerEnded() {
    Lock lock(m_monitor);
    --m_workerCount;
    --m_activeCount;
    m_idleOrTerminated.notify_all();
}

bool pool_core::onWorkerThread() const {
    Lock lock(m_monitor);
    const std::thread::id me = std::this_thread::get_id();
    return std::any_of(m_threads.begin(), m_threads.end(),
                       [me](const std::thread& t) { return t.get_id() == me; });
}

}  // namespace threadpool
}  // namespace boost
