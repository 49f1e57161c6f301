#include "plugin1/Quorvex.h"

#include "plugin1/QuorvexApi.h"
#include "CryptoSingletons.h"

#include "BrowserHost.h"

#include <chrono>

namespace plugin1 {

Quorvex::Quorvex() = default;

Quorvex::~Quorvex() {
    // Queued tasks use the scriptable object's implementation, which the base releases next:
    // they must be done first, even when the page never called shutdown.
    m_accepting = false;
    drain();
}

void Quorvex::shutdown() {
    m_accepting = false;
    drain();
}

FB::JSAPIPtr Quorvex::createJSAPI() {
    // The process context of the plug-in start-up; null when it failed.
    Crypto* const crypto = processCrypto();
    const auto self = std::static_pointer_cast<Quorvex>(shared_from_this());
    return std::make_shared<QuorvexApi>(self, getHost(), crypto);
}

bool Quorvex::schedule(const std::function<void()>& task) {
    if (!m_accepting) {
        return false;
    }
    return workerPool().schedule(task);
}

void Quorvex::drain() {
    const boost::threadpool::pool& pool = workerPool();
    const FB::BrowserHostPtr& host = getHost();
    if (!host || host->isShutDown() || !host->isMainThread()) {
        // Without a browser thread to serve, page-object reads fail at once: plain waiting does.
        pool.wait(0);
        return;
    }
    // A queued task may be waiting for this thread to read a page object, so the browser queue
    // keeps turning while the worker finishes. Nothing is queued any more, so a pool seen with
    // an empty queue and then no busy worker is idle for good.
    for (;;) {
        if (pool.pending() == 0 && pool.active() == 0) {
            return;
        }
        host->pumpEvents(std::chrono::milliseconds(5));
    }
}

}  // namespace plugin1
