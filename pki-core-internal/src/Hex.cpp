// Hexadecimal pairs joined by ":" back to bytes.
#include "Hex.h"

#include <boost/throw_exception.hpp>

#include "Exception.h"

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

[[noreturn]] void badHex() {
    BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Cant decode hex string"));
}

}  // namespace

std::vector<unsigned char> fromHexBytes(const std::string& text) {
    std::vector<unsigned char> bytes;
    if (text.empty()) {
        return bytes;
    }
    if ((text.size() + 1) % 3 != 0) {
        badHex();
    }
    const size_t count = (text.size() + 1) / 3;
    bytes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * 3;
        const int high = digitValue(text[at]);
        const int low = digitValue(text[at + 1]);
        if (high < 0 || low < 0) {
            badHex();
        }
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
        if (i + 1 < count && text[at + 2] != ':') {
            badHex();
        }
    }
    return bytes;
}
