// Fuzzes the page's view of decrypted content: the UTF-8 verdict must match nlohmann::json's
// strict check (what a page value passes on its way out), accepted text must be the bytes
// unchanged, refused text must be exactly the content with a zero byte or ill-formed UTF-8, and
// the Base64 form must always give the bytes back.
#include "DecryptedText.h"
#include "Exception.h"
#include "Util.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    const std::string raw(bytes.begin(), bytes.end());
    bool jsonAccepts = true;
    try {
        static_cast<void>(nlohmann::json(raw).dump());
    } catch (const nlohmann::json::type_error&) {
        jsonAccepts = false;
    }
    if (isWellFormedUtf8(data, size) != jsonAccepts) {
        std::abort();
    }
    bool accepted = true;
    try {
        if (decryptedText(bytes, false) != raw) {
            std::abort();
        }
    } catch (const BadParamsException&) {
        accepted = false;
    }
    const bool hasZero = size != 0 && std::memchr(data, 0, size) != nullptr;
    if (accepted != (jsonAccepts && !hasZero)) {
        std::abort();
    }
    if (Base64::decode<std::vector<unsigned char>>(decryptedText(bytes, true)) != bytes) {
        std::abort();
    }
    return 0;
}
