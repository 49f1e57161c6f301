// Gives the heap's free pages back to the system after a wave of connections. The allocator keeps
// what a burst of connections freed (their stacks, buffers and TLS state, spread over the I/O
// threads' arenas) for reuse, and long-lived blocks between them keep it from shrinking on its
// own: without this a flood of connections would leave its peak resident for good.
#pragma once

#include <atomic>
#include <cstddef>

class MemoryRelease {
public:
    // After a connection started or ended, with the number of connections now open; safe from
    // any thread. Once a wave of at least kWave connections has fallen to a quarter, and again
    // when its last connection has ended, the free memory of every arena is returned (on the
    // calling thread, a few milliseconds).
    void started(std::size_t live);
    void ended(std::size_t live);

    static constexpr std::size_t kWave = 256;

private:
    std::atomic<std::size_t> m_peak{0};  // most connections open since the last release
    std::atomic<bool> m_tail{false};     // a wave was released; release again at none open
};
