/*
 * Keeps one process-wide table of injected failures: load fills it from a comma-separated setting
 * of name:count:value entries, and next hands out an entry's value count times before it returns
 * CKR_OK again. Both take the same mutex, so loading and counting may run on different threads.
 */
#include "fault_injection.h"

#include <sstream>

namespace softtoken {

FaultInjection& faults() {
    static FaultInjection instance;
    return instance;
}

void FaultInjection::load(const char* setting) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each load replaces the whole table; a null setting leaves it empty.
    m_faults.clear();
    if (setting == nullptr) {
        return;
    }
    std::stringstream all(setting);
    std::string item;
    while (std::getline(all, item, ',')) {
        const size_t a = item.find(':');
        const size_t b = a == std::string::npos ? a : item.find(':', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        try {
            const unsigned long count = std::stoul(item.substr(a + 1, b - a - 1));
            // Base 0 reads the value as written, so 0xA0 is taken as hexadecimal and 160 as
            // decimal.
            const CK_RV rv = std::stoul(item.substr(b + 1), nullptr, 0);
            m_faults[item.substr(0, a)] = Fault{count, rv};
        } catch (const std::exception&) {
            continue;
        }
    }
}

CK_RV FaultInjection::next(const char* function) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_faults.empty()) {
        return CKR_OK;
    }
    const auto it = m_faults.find(function);
    if (it == m_faults.end() || it->second.remaining == 0) {
        return CKR_OK;
    }
    --it->second.remaining;
    return it->second.rv;
}

}  // namespace softtoken
