// FB::PluginCore: base of a plug-in instance, one per page object. It knows its browser host and
// its file path, and makes its root scriptable object on first request. Owned by a shared pointer.
#pragma once

#include "APITypes.h"

#include <memory>
#include <string>

namespace FB {

struct PluginEvent {
    std::string name;
};

class PluginCore : public std::enable_shared_from_this<PluginCore> {
public:
    PluginCore();
    virtual ~PluginCore();
    PluginCore(const PluginCore&) = delete;
    PluginCore& operator=(const PluginCore&) = delete;

    void SetHost(const BrowserHostPtr& host) { m_host = host; }
    const BrowserHostPtr& getHost() const { return m_host; }

    virtual void setFSPath(const std::string& path) { m_filesystemPath = path; }
    const std::string& getFSPath() const { return m_filesystemPath; }

    // The instance's scriptable object, made by createJSAPI on the first call and kept.
    JSAPIPtr getRootJSAPI();

    virtual JSAPIPtr createJSAPI() = 0;
    virtual bool HandleEvent(const PluginEvent& event);
    virtual bool isWindowless();
    // The page is going away; called before the instance is released.
    virtual void shutdown();

protected:
    // Drops the instance's reference to its root scriptable object.
    void releaseRootJSAPI() { m_rootApi.reset(); }

    BrowserHostPtr m_host;
    std::string m_filesystemPath;

private:
    JSAPIPtr m_rootApi;
};

}  // namespace FB
