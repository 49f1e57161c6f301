// The stacks of the proxy's fibers (every connection's handler and relay) and of each server
// thread's I/O, where completion handlers run (see Scheduler): each a mapping of its own with an
// inaccessible guard page below it, so code that runs past its stack stops the process at once
// (SIGSEGV) instead of writing over the heap. Given to every fiber the proxy starts:
// boost::fibers::fiber(std::allocator_arg, FiberStack(), function).
#pragma once

#include <boost/context/stack_context.hpp>

#include <cstddef>

class FiberStack {
public:
    // Room for the deepest call chain of a connection (TLS records through OpenSSL, Beast's
    // parser and serializer, logging) several times over; pages never touched cost no memory.
    static constexpr std::size_t kSize = 256 * 1024;

    // Raises std::bad_alloc when the system gives no mapping or cannot protect its guard page.
    boost::context::stack_context allocate();
    void deallocate(boost::context::stack_context& stack) noexcept;
};
