// Gives the heap's free pages back to the system after a wave of connections. The allocator keeps
// what a burst of connections freed (their stacks, buffers and TLS state, spread over the I/O
// threads' arenas) for reuse, and long-lived blocks between them keep it from shrinking on its
// own: without this a flood of connections would leave its peak resident for good.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class MemoryRelease {
public:
    MemoryRelease();
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;
    ~MemoryRelease();

    // After a connection started or ended, with the number of connections now open; safe from
    // any thread. Once a wave of at least kWave connections has fallen to a quarter, and again
    // when its last connection has ended, the free memory of every arena is returned. That takes
    // tens of milliseconds after a large wave, so it runs on a thread of its own, never on the
    // I/O thread whose connection ended.
    void started(std::size_t live);
    void ended(std::size_t live);

    static constexpr std::size_t kWave = 256;

private:
    void release();
    void run();

    std::atomic<std::size_t> m_peak{0};  // most connections open since the last release
    std::atomic<bool> m_tail{false};     // a wave was released; release again at none open
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;  // a release is asked for
    bool m_stopping = false;
    std::thread m_thread;
};
