#include "Quorvex.h"

#include "CryptoSingletons.h"
#include "Log.h"
#include "QuorvexApi.h"

#include <filesystem>
#include <new>

Quorvex::Quorvex() : m_pool(1) {}

Quorvex::~Quorvex() {
    releaseRootJSAPI();
    // The pool goes next: its queued tasks run and its thread is joined.
}

bool Quorvex::HandleEvent(const FB::PluginEvent&) {
    return false;
}

void Quorvex::shutdown() {
    m_pool.wait(0);
}

FB::JSAPIPtr Quorvex::createJSAPI() {
    // Null when start-up failed: the implementation object then answers with the module-load
    // error instead of reaching the core.
    Crypto* const crypto = processCrypto();
    const auto self = std::static_pointer_cast<Quorvex>(shared_from_this());
    return std::make_shared<QuorvexApi>(self, getHost(), crypto);
}

bool Quorvex::isWindowless() {
    return true;
}

void Quorvex::setFSPath(const std::string& path) {
    FB::PluginCore::setFSPath(path);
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
