#include "CryptoSingletons.h"

#include "Crypto.h"
#include "EmptyPinCache.h"
#include "Libp11Implementation.h"
#include "Log.h"
#include "PinCache.h"
#include "UserFolders.h"

#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

struct Singletons {
    std::unique_ptr<PinCacheBase> pinCache;
    std::unique_ptr<Crypto> crypto;
};

Singletons& singletons() {
    // Never destroyed: objects still held when the process exits stay, since OpenSSL may have
    // cleaned up before this library's destructors run, and the Crypto's teardown calls it. The
    // normal end is module de-initialisation, which releases them.
    static Singletons* const held = new Singletons();
    return *held;
}

std::unique_ptr<PinCacheBase> withoutCache(EmptyPinCache::Reason reason, const std::exception& e) {
    FBLOG_WARN("startCryptoSingletons", std::string("No PIN cache: ") + e.what());
    return std::make_unique<EmptyPinCache>(reason);
}

// The user's PIN cache. Without a home folder the user has no cache anywhere and the process
// goes without one; a cache whose folder or lock cannot be opened (another user's after a run
// as root, a file where a folder belongs) is the one other processes of the user may share, so
// the process takes no PIN change that it could not record there.
std::unique_ptr<PinCacheBase> userPinCache() {
    std::string folder;
    try {
        folder = getAppDataPath();
    } catch (const std::filesystem::filesystem_error& e) {
        return withoutCache(EmptyPinCache::Reason::unusable, e);
    } catch (const std::runtime_error& e) {
        return withoutCache(EmptyPinCache::Reason::noPlace, e);
    }
    try {
        return std::make_unique<PinCache>(folder, "tvplugin-pcache-" + getCurrentUserSid());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return withoutCache(EmptyPinCache::Reason::unusable, e);
    }
}

}  // namespace

Crypto* processCrypto() {
    return singletons().crypto.get();
}

void startCryptoSingletons(const std::string& pluginDirectory) {
    Singletons& held = singletons();
    if (held.crypto) {
        // Its PIN cache must stay while it lives.
        return;
    }
    held.pinCache = userPinCache();
    held.crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), held.pinCache.get(),
                                           pluginDirectory);
}

void releaseCryptoSingletons() {
    Singletons& held = singletons();
    held.crypto.reset();
    Libp11Implementation::release();
}
