// Memory and PKCS#11 text helpers.
#include <cstring>

#include <openssl/crypto.h>

#include "libp11-int.h"

void* pkcs11_malloc(size_t size) {
    // The memory is zero-filled, unlike the OPENSSL_malloc used by pkcs11_strdup.
    return OPENSSL_zalloc(size);
}

// Drops trailing spaces, e.g. "ab  " with width 4 gives "ab"; text of only spaces gives "".
char* pkcs11_strdup(const char* text, size_t width) {
    while (width > 0 && text[width - 1] == ' ') {
        --width;
    }
    auto* copy = static_cast<char*>(OPENSSL_malloc(width + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, text, width);
    copy[width] = '\0';
    return copy;
}
