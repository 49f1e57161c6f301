// The plug-in instance's worker pool: FIFO order on one thread, waiting, draining at
// destruction, surviving a throwing task, and the last handle released on its own worker.
#include "threadpool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace {

using boost::threadpool::pool;

TEST(WorkerPoolTest, OneThreadRunsTasksInOrderOneAtATime) {
    pool workers(1);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    for (int i = 0; i < 20; ++i) {
        workers.schedule([&, i]() {
            if (++running > 1) {
                ++overlap;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            --running;
        });
    }
    workers.wait();
    EXPECT_EQ(overlap.load(), 0);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(WorkerPoolTest, WaitReturnsForAnIdlePoolAndHonoursThresholds) {
    pool workers(1);
    workers.wait();  // never given a task
    EXPECT_EQ(workers.size(), 1u);

    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<void> started;
    workers.schedule([open, &started]() {
        started.set_value();
        open.wait();
    });
    started.get_future().wait();
    for (int i = 0; i < 3; ++i) {
        workers.schedule([]() {});
    }
    EXPECT_EQ(workers.pending(), 3u);
    workers.wait(4);  // one busy worker and three queued tasks: at the threshold already
    gate.set_value();
    workers.wait();
    EXPECT_EQ(workers.pending(), 0u);
    EXPECT_EQ(workers.active(), 0u);
}

TEST(WorkerPoolTest, ReleasingThePoolRunsEveryQueuedTask) {
    std::atomic<int> done{0};
    {
        pool workers(1);
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        workers.schedule([open]() { open.wait(); });
        for (int i = 0; i < 10; ++i) {
            workers.schedule([&done]() { ++done; });
        }
        EXPECT_GE(workers.pending(), 10u);
        gate.set_value();
    }
    EXPECT_EQ(done.load(), 10);
}

TEST(WorkerPoolTest, AThrowingTaskLeavesThePoolWorking) {
    pool workers(1);
    std::atomic<bool> after{false};
    workers.schedule([]() { throw std::runtime_error("task failed"); });
    workers.schedule([]() { throw 42; });
    workers.schedule(pool::task_type());  // an empty task does nothing
    workers.schedule([&after]() { after = true; });
    workers.wait();
    EXPECT_TRUE(after.load());
    EXPECT_EQ(workers.size(), 1u);
}

TEST(WorkerPoolTest, TheLastHandleMayGoOnTheWorkerItself) {
    auto holder = std::make_shared<std::unique_ptr<pool>>(std::make_unique<pool>(1));
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<void> released;
    std::promise<void> drained;
    (*holder)->schedule([holder, open, &released]() {
        open.wait();
        holder->reset();  // the last handle, on the pool's own thread
        released.set_value();
    });
    (*holder)->schedule([&drained]() { drained.set_value(); });
    gate.set_value();
    released.get_future().wait();
    drained.get_future().wait();  // the queue still ran after the handle went
}

}  // namespace
