// Fiber stacks mapped with a guard page.
#include "fiber-stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace {

std::size_t pageSize() {
    // Queried once and kept in a function-local static, so later stacks make no further system
    // call.
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

boost::context::stack_context FiberStack::allocate() {
    const std::size_t page = pageSize();
    // kSize is rounded up to whole pages; with 4096-byte pages 256 KiB is already 64 pages, so
    // usable is 262144 and mapped 266240 with the guard.
    const std::size_t usable = (kSize + page - 1) / page * page;
    const std::size_t mapped = usable + page;
    void* const base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Stacks grow down: the guard page is the mapping's lowest.
    if (::mprotect(base, page, PROT_NONE) != 0) {
        ::munmap(base, mapped);
        throw std::bad_alloc();
    }
    boost::context::stack_context stack;
    stack.size = mapped;
    // The stack pointer starts at the mapping's top, and size counts the guard page too, which
    // deallocate relies on.
    stack.sp = static_cast<char*>(base) + mapped;
    return stack;
}

void FiberStack::deallocate(boost::context::stack_context& stack) noexcept {
    // Reverses allocate: the mapping's base is the top minus the full mapped size.
    void* const base = static_cast<char*>(stack.sp) - stack.size;
    ::munmap(base, stack.size);
}
