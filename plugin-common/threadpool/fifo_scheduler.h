// The worker pool's task queue: tasks are added at the back and taken from the front, so one
// worker runs them in the order they were scheduled. Guarded by the pool's monitor.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace boost {
namespace threadpool {

template <typename Task>
class fifo_scheduler {
public:
    void push(Task task) { m_queue.push_back(std::move(task)); }
    Task pop() {
        Task task = std::move(m_queue.front());
        m_queue.pop_front();
        return task;
    }
    bool empty() const { return m_queue.empty(); }
    std::size_t size() const { return m_queue.size(); }

private:
    std::deque<Task> m_queue;
};

}  // namespace threadpool
}  // namespace boost
