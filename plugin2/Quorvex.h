// Quorvex: the plug-in instance of npTavinelPlugin, one per page object. It makes the page's
// scriptable object and owns a worker pool of one thread. Start-up of the process-wide core
// objects joins setFSPath when the core exists.
#pragma once

#include "PluginCore.h"
#include "threadpool/pool.h"

class Quorvex : public FB::PluginCore {
public:
    Quorvex();
    ~Quorvex() override;

    bool HandleEvent(const FB::PluginEvent& event) override;
    // Waits until the pool has no queued and no running task.
    void shutdown() override;
    FB::JSAPIPtr createJSAPI() override;
    bool isWindowless() override;

    const boost::threadpool::pool& workerPool() const { return m_pool; }

private:
    boost::threadpool::pool m_pool;
};
