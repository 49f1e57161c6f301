// Returning freed heap memory after a wave of connections.
#include "memory-release.h"

#include <malloc.h>

MemoryRelease::MemoryRelease() : m_thread([this] { run(); }) {}

MemoryRelease::~MemoryRelease() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void MemoryRelease::started(std::size_t live) {
    std::size_t peak = m_peak.load();
    while (live > peak && !m_peak.compare_exchange_weak(peak, live)) {
    }
}

void MemoryRelease::ended(std::size_t live) {
    std::size_t peak = m_peak.load();
    if (peak >= kWave && live <= peak / 4) {
        // One thread asks; the others see the lowered peak.
        if (m_peak.compare_exchange_strong(peak, live)) {
            m_tail = true;
            release();
        }
        return;
    }
    // What the wave's last connections freed goes back once none is left.
    if (live == 0 && m_tail.exchange(false)) {
        release();
    }
}

void MemoryRelease::release() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_wanted = true;
    }
    m_wake.notify_one();
}

void MemoryRelease::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_wanted || m_stopping; });
        if (m_stopping) {
            return;
        }
        m_wanted = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
    }
}
