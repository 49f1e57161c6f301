// The engine lock, which guards only the one-time filling of the engine's operations tables,
// and the lazy table getter built on it. Used by every engine object type.
#pragma once

#include <openssl/engine.h>

#include <atomic>
#include <cstdint>

extern "C" {
int tv_eng_lock_new(ENGINE* e);
int tv_eng_lock_free(ENGINE* e);
int tv_eng_write_lock(void);
int tv_eng_unlock(void);
}

namespace tveng {

// An operations table of type Ops with its "filled" flag (bit 0).
template <class Ops>
struct LazyTable {
    Ops ops{};
    std::atomic<uint8_t> filled{0};
};

// Returns the table, filling it once under the engine lock; NULL when the lock cannot be taken
// or released (also when no engine exists).
template <class Ops, class Filler>
const Ops* lazyTable(LazyTable<Ops>& table, Filler fill) {
    if ((table.filled.load(std::memory_order_acquire) & 1) != 0) {
        return &table.ops;
    }
    if (tv_eng_write_lock() != 1) {
        return nullptr;
    }
    if ((table.filled.load(std::memory_order_relaxed) & 1) == 0) {
        fill(table.ops);
        table.filled.store(1, std::memory_order_release);
    }
    if (tv_eng_unlock() != 1) {
        return nullptr;
    }
    return &table.ops;
}

}  // namespace tveng
