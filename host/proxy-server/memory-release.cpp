// Returning freed heap memory after a wave of connections.
#include "memory-release.h"

#include <malloc.h>

void MemoryRelease::started(std::size_t live) {
    std::size_t peak = m_peak.load();
    while (live > peak && !m_peak.compare_exchange_weak(peak, live)) {
    }
}

void MemoryRelease::ended(std::size_t live) {
    std::size_t peak = m_peak.load();
    if (peak >= kWave && live <= peak / 4) {
        // One thread releases; the others see the lowered peak.
        if (m_peak.compare_exchange_strong(peak, live)) {
            m_tail = true;
            ::malloc_trim(0);
        }
        return;
    }
    // What the wave's last connections freed goes back once none is left.
    if (live == 0 && m_tail.exchange(false)) {
        ::malloc_trim(0);
    }
}
