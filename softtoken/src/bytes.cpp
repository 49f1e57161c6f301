/*
 * Hexadecimal conversion through tv::hex, a reversing copy, text-to-bytes conversion, and wiping
 * through OPENSSL_cleanse.
 */
#include "bytes.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/crypto.h>

#include "tv/hex.h"

namespace softtoken {

std::string toHex(const Bytes& bytes) {
    return tv::hex::encode(bytes);
}

Bytes fromHex(const std::string& text) {
    auto bytes = tv::hex::decode(text);
    if (!bytes) {
        throw std::invalid_argument("not hexadecimal digit pairs");
    }
    return std::move(*bytes);
}

// Taken by value, so the caller keeps its order; {1,2,3} becomes {3,2,1}.
Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

void wipe(Bytes& bytes) {
    // Cleansing is skipped for an empty vector, whose data() may be null.
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    bytes.clear();
}

}  // namespace softtoken
