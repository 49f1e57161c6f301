// QuorvexBase: what the plug-in instances of both plug-ins share, one per page object. The first
// instance of the process to learn the plug-in's path starts the process-wide core objects; each
// owns a worker pool of one thread. Each plug-in's Quorvex adds the page's scriptable object.
#pragma once

#include "PluginCore.h"
#include "threadpool/pool.h"

class QuorvexBase : public FB::PluginCore {
public:
    QuorvexBase();
    ~QuorvexBase() override;

    bool HandleEvent(const FB::PluginEvent& event) override;
    // Waits until the pool has no queued and no running task.
    void shutdown() override;
    bool isWindowless() override;
    // Stores the path; when the process has no context yet, starts the core objects with the
    // PKCS#11 module of the plug-in's folder. A failed start is logged and left to the next
    // instance to retry: this instance's page then gets the module-load error from every call.
    void setFSPath(const std::string& path) override;

    const boost::threadpool::pool& workerPool() const { return m_pool; }

private:
    boost::threadpool::pool m_pool;
};
