#include "Quorvex.h"

#include "CryptoSingletons.h"
#include "QuorvexApi.h"

FB::JSAPIPtr Quorvex::createJSAPI() {
    // Null when start-up failed: the implementation object then answers with the module-load
    // error instead of reaching the core.
    Crypto* const crypto = processCrypto();
    const auto self = std::static_pointer_cast<Quorvex>(shared_from_this());
    return std::make_shared<QuorvexApi>(self, getHost(), crypto);
}
