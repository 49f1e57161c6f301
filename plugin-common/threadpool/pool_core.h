// The shared state of one worker pool: queue, worker counts, threads and the monitor that
// guards them. Shared by the pool handles and by every worker; freed when the last goes.
// A task that lets an exception escape is logged and its worker carries on.
#pragma once

#include "fifo_scheduler.h"

#include <functional>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost {
namespace threadpool {

class pool_core : public std::enable_shared_from_this<pool_core> {
public:
    using task_type = std::function<void()>;

    pool_core() = default;
    pool_core(const pool_core&) = delete;
    pool_core& operator=(const pool_core&) = delete;
    ~pool_core();

    // Queues a task at the back and wakes one idle worker.
    bool schedule(task_type task);
    // Threshold 0: until no worker is busy and the queue is empty; otherwise until busy workers
    // plus queued tasks are at most the threshold.
    void wait(size_t threshold = 0);
    // Sets the number of workers; false after shutdown or when a thread cannot be created.
    bool resize(size_t count);
    // The shutdown policy of the last handle: run every queued task, then end and join the
    // workers. Called on one of the pool's own workers it neither waits nor joins (a thread
    // cannot join itself): the workers drain the queue and end on their own.
    void shutdown();

    size_t size() const;
    size_t active() const;
    size_t pending() const;

private:
    void workerLoop();
    bool nextTask(task_type& task);
    void workerEnded();
    bool onWorkerThread() const;

    mutable std::recursive_mutex m_monitor;
    std::condition_variable_any m_taskOrTerminate;
    std::condition_variable_any m_idleOrTerminated;
    fifo_scheduler<task_type> m_scheduler;
    size_t m_workerCount = 0;
    size_t m_targetCount = 0;
    size_t m_activeCount = 0;
    bool m_terminate = false;
    std::vector<std::thread> m_threads;
};

}  // namespace threadpool
}  // namespace boost
