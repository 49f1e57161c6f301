// Forwarders to the token access library and the process-wide holder.
#include "Libp11Implementation.h"

#include <memory>
#include <mutex>

namespace {

std::mutex g_holderMutex;
std::unique_ptr<Libp11Implementation> g_holder;

}  // namespace

Libp11Implementation* Libp11Implementation::instance() {
    // One lock guards both creating and resetting the holder, so threads calling instance() at the
    // same time get a single object, and release() cannot reset it while another thread is
    // creating it.
    const std::lock_guard<std::mutex> lock(g_holderMutex);
    if (!g_holder) {
        g_holder = std::make_unique<Libp11Implementation>();
    }
    return g_holder.get();
}

void Libp11Implementation::release() {
    const std::lock_guard<std::mutex> lock(g_holderMutex);
    g_holder.reset();
}

// Each operation listed by TV_LIBP11_OPERATIONS becomes a const member that passes its arguments
// unchanged to the global function of the same name and returns its result.
#define TV_DEFINE_FORWARD(Result, Name, Parameters, Arguments) \
    Result Libp11Implementation::Name Parameters const {       \
        return ::Name Arguments;                               \
    }
TV_LIBP11_OPERATIONS(TV_DEFINE_FORWARD)
#undef TV_DEFINE_FORWARD
