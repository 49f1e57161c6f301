/*
 * A windowless plug-in instance base with one worker thread that leaves events unhandled. Setting
 * the module path starts the process-wide crypto once, from the module's folder. It logs start-up
 * failures other than out-of-memory instead of passing them on.
 */
#include "QuorvexBase.h"

#include "CryptoSingletons.h"
#include "Log.h"

#include <filesystem>
#include <new>

QuorvexBase::QuorvexBase() : m_pool(1) {}

QuorvexBase::~QuorvexBase() {
    releaseRootJSAPI();
    // The pool goes next: its queued tasks run and its thread is joined.
}

bool QuorvexBase::HandleEvent(const FB::PluginEvent&) {
    return false;
}

void QuorvexBase::shutdown() {
    m_pool.wait(0);
}

bool QuorvexBase::isWindowless() {
    return true;
}

void QuorvexBase::setFSPath(const std::string& path) {
    FB::PluginCore::setFSPath(path);
    // Another instance has already started it.
    if (processCrypto() != nullptr) {
        return;
    }
    const std::string directory = std::filesystem::path(path).parent_path().string();
    try {
        startCryptoSingletons(directory);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        FBLOG_ERROR("Quorvex::setFSPath", std::string("Start-up failed: ") + e.what());
    }
}
