// Copy-on-write buffer: storage block header (refcount, size, capacity) followed by the bytes.
#include "util/cow_buffer.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "util/errors.h"
#include "util/lock.h"

namespace tveng {

// Header of one storage block. The bytes follow it in the same allocation, so bytes() is the
// address just past the header.
struct CowStorage {
    int32_t refcount;
    uint32_t size;
    uint32_t capacity;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {

// The operations table, filled once on first use by cowTable.
LazyTable<CowOps> g_table;

// Returns the counter's value after the addition, so a release that yields 0 came from the last
// reference.
int atomicAdd(int32_t* counter, int amount) {
    return __atomic_add_fetch(counter, amount, __ATOMIC_ACQ_REL);
}

// Power of two >= 16 holding `needed` bytes; needed <= kCowMaxSize so it cannot overflow.
uint32_t capacityFor(uint32_t start, uint32_t needed) {
    // Doubles from start until the bytes fit. For example, start 16 and needed 100 go 16, 32, 64,
    // 128.
    uint32_t capacity = start;
    while (capacity < needed) {
        capacity *= 2;
    }
    return capacity;
}

CowStorage* allocStorage(uint32_t capacity) {
    auto* s = static_cast<CowStorage*>(OPENSSL_malloc(sizeof(CowStorage) + capacity));
    if (s != nullptr) {
        s->refcount = 1;
        s->size = 0;
        s->capacity = capacity;
    }
    return s;
}

void releaseStorage(CowStorage* s) {
    // Only the last owner frees the block; other clones keep it until their own release.
    if (s != nullptr && atomicAdd(&s->refcount, -1) == 0) {
        OPENSSL_free(s);
    }
}

// Frees the handle's instance and drops its share of the storage. Setting inst to null makes a
// second free do nothing.
void cowFree(CowObj* b) {
    if (b == nullptr || b->inst == nullptr) {
        return;
    }
    releaseStorage(b->inst->storage);
    OPENSSL_free(b->inst);
    b->inst = nullptr;
}

CowObj cowClone(const CowObj* b) {
    CowObj copy = cowBufferNew();
    if (copy.inst == nullptr || b == nullptr || b->inst == nullptr) {
        return copy;
    }
    // A clone shares the storage and only raises its count. The first write to either handle then
    // makes that handle its own block.
    copy.inst->storage = b->inst->storage;
    if (copy.inst->storage != nullptr) {
        atomicAdd(&copy.inst->storage->refcount, 1);
    }
    return copy;
}

const uint8_t* cowData(const CowObj* b) {
    return b->inst != nullptr && b->inst->storage != nullptr ? b->inst->storage->bytes() : nullptr;
}

size_t cowSize(const CowObj* b) {
    return b->inst != nullptr && b->inst->storage != nullptr ? b->inst->storage->size : 0;
}

// Every CowObj shares this table. cowBufferNew returns the all-null pair when the table cannot be
// made.
const CowOps* cowTable() {
    return lazyTable(g_table, [](CowOps& ops) {
        ops.free = cowFree;
        ops.clone = cowClone;
        ops.data = cowData;
        ops.size = cowSize;
        ops.add = tv_eng_cow_buffer_add;
    });
}

}  // namespace

CowObj cowBufferNew() {
    const CowOps* ops = cowTable();
    if (ops == nullptr) {
        return CowObj{nullptr, nullptr};
    }
    // Zeroed so the new buffer starts with no storage: data null, size 0.
    auto* inst = static_cast<CowInst*>(OPENSSL_zalloc(sizeof(CowInst)));
    if (inst == nullptr) {
        return CowObj{nullptr, nullptr};
    }
    return CowObj{ops, inst};
}

uint32_t cowBufferCapacity(const CowObj* b) {
    return b->inst != nullptr && b->inst->storage != nullptr ? b->inst->storage->capacity : 0;
}

}  // namespace tveng

using namespace tveng;

int tv_eng_cow_buffer_add(CowObj* b, const uint8_t* bytes, size_t n) {
    if (b == nullptr || b->inst == nullptr || (n != 0 && bytes == nullptr)) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    CowStorage* s = b->inst->storage;
    const uint64_t oldSize = s != nullptr ? s->size : 0;
    // Sizes are 32-bit: refuse growth past the bound instead of wrapping or doubling for ever.
    if (n > kCowMaxSize || oldSize + n > kCowMaxSize) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const auto needed = static_cast<uint32_t>(oldSize + n);
    if (s == nullptr) {
        s = allocStorage(capacityFor(16, needed));
        if (s == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
        b->inst->storage = s;
    } else if (__atomic_load_n(&s->refcount, __ATOMIC_ACQUIRE) != 1) {
        CowStorage* copy = allocStorage(capacityFor(16, needed));
        if (copy == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
        std::memcpy(copy->bytes(), s->bytes(), s->size);
        if (n != 0) {
            std::memcpy(copy->bytes() + s->size, bytes, n);
        }
        copy->size = needed;
        releaseStorage(s);
        b->inst->storage = copy;
        return 1;
    } else if (s->capacity < needed) {
        const uint32_t capacity = capacityFor(s->capacity, needed);
        auto* grown = static_cast<CowStorage*>(OPENSSL_realloc(s, sizeof(CowStorage) + capacity));
        if (grown == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
        grown->capacity = capacity;
        s = grown;
        b->inst->storage = s;
    }
    if (n != 0) {
        std::memcpy(s->bytes() + s->size, bytes, n);
    }
    s->size = needed;
    return 1;
}
