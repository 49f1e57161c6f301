#include "CryptoSingletons.h"

#include "Crypto.h"
#include "EmptyPinCache.h"
#include "Libp11Implementation.h"
#include "Log.h"
#include "PinCache.h"
#include "UserFolders.h"

#include <memory>
#include <new>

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
    try {
        held.pinCache =
            std::make_unique<PinCache>(getAppDataPath(), "tvplugin-pcache-" + getCurrentUserSid());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        FBLOG_WARN("startCryptoSingletons", std::string("No PIN cache: ") + e.what());
        held.pinCache = std::make_unique<EmptyPinCache>();
    }
    held.crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), held.pinCache.get(),
                                           pluginDirectory);
}

void releaseCryptoSingletons() {
    Singletons& held = singletons();
    held.crypto.reset();
    Libp11Implementation::release();
}
