// Drawing the proxy secret.
#include "proxy-secret.h"

#include <openssl/crypto.h>

#include "openssl/exception.h"
#include "openssl/util.h"
#include "scope-guard.h"

std::string makeProxySecret(RandomBytes random) {
    unsigned char bytes[32] = {0};
    // The guard wipes the raw bytes on every exit, the throw included.
    const ScopeGuard wipe([&bytes] { OPENSSL_cleanse(bytes, sizeof bytes); });
    // Both 0 and -1 count as failure.
    if (random(bytes, sizeof bytes) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    return base64Encode(bytes, sizeof bytes);
}
