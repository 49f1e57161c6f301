// The plug-in instance's worker pool: a fixed number of threads running queued tasks in FIFO
// order. Copies of the handle share one pool; when the last copy goes, every queued task runs
// and the threads end (wait_for_all_tasks).
#pragma once

#include "pool_core.h"

#include <memory>

namespace boost {
namespace threadpool {

class pool {
public:
    using task_type = pool_core::task_type;

    explicit pool(size_t threads = 0);

    bool schedule(task_type task) const { return m_core->schedule(std::move(task)); }
    void wait(size_t threshold = 0) const { m_core->wait(threshold); }
    size_t size() const { return m_core->size(); }
    size_t active() const { return m_core->active(); }
    size_t pending() const { return m_core->pending(); }

private:
    // Runs the shutdown policy when the last handle lets go.
    class shutdown_guard {
    public:
        explicit shutdown_guard(std::shared_ptr<pool_core> core) : m_core(std::move(core)) {}
        shutdown_guard(const shutdown_guard&) = delete;
        shutdown_guard& operator=(const shutdown_guard&) = delete;
        ~shutdown_guard() { m_core->shutdown(); }

    private:
        std::shared_ptr<pool_core> m_core;
    };

    std::shared_ptr<pool_core> m_core;
    std::shared_ptr<shutdown_guard> m_guard;
};

using fifo_pool = pool;

}  // namespace threadpool
}  // namespace boost
