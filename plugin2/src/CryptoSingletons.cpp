#include "CryptoSingletons.h"

#include "Crypto.h"
#include "EmptyPinCache.h"
#include "Libp11Implementation.h"
#include "Log.h"
#include "PinCache.h"
#include "UserFolders.h"

#include <openssl/crypto.h>

#include <memory>
#include <new>

namespace {

struct Singletons {
    std::unique_ptr<PinCacheBase> pinCache;
    std::unique_ptr<Crypto> crypto;

    // At library unload: the context before the token library interface it uses.
    ~Singletons() {
        crypto.reset();
        Libp11Implementation::release();
    }
};

Singletons& singletons() {
    // OpenSSL is initialised first, so its clean-up at exit runs after these objects are gone.
    static const bool openssl = OPENSSL_init_crypto(0, nullptr) == 1;
    static Singletons held;
    (void)openssl;
    return held;
}

}  // namespace

Crypto* processCrypto() {
    return singletons().crypto.get();
}

PinCacheBase* processPinCache() {
    return singletons().pinCache.get();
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
