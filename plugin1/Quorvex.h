// plugin1::Quorvex: the plug-in instance of npQuorvex, one per page object. It is the shared
// instance (start-up, one-thread worker pool) with plug-in 1's scriptable object, and it queues
// the page's callback-mode calls on its worker. While it waits for queued tasks it keeps serving
// the browser thread, since a task may be waiting there for a page-object read.
#pragma once

#include "QuorvexBase.h"

#include <atomic>
#include <functional>

namespace plugin1 {

class Quorvex : public ::QuorvexBase {
public:
    Quorvex();
    ~Quorvex() override;

    // Refuses new tasks, then waits until no task is queued or running.
    void shutdown() override;
    FB::JSAPIPtr createJSAPI() override;

    // Queues a task on the instance's worker, behind those queued before it. False once the
    // instance is shutting down: no wait would cover the task any more.
    bool schedule(const std::function<void()>& task);

private:
    void drain();

    std::atomic<bool> m_accepting{true};
};

}  // namespace plugin1
