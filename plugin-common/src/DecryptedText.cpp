// Decrypted content for the page: Base64 on request, otherwise text checked byte by byte.
#include "DecryptedText.h"

#include "Exception.h"
#include "Util.h"

#include <boost/throw_exception.hpp>

#include <algorithm>

namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the sequence that starts with the lead byte and the allowed range of its second
// byte; 0 for a byte that cannot start one.
struct Lead {
    size_t length;
    unsigned char secondMin;
    unsigned char secondMax;
};

Lead leadOf(unsigned char byte) {
    if (byte < 0x80) {
        return {1, 0, 0};
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (byte == 0xE0) {
        return {3, 0xA0, 0xBF};  // below A0 is overlong
    }
    if (byte == 0xED) {
        return {3, 0x80, 0x9F};  // above 9F are the surrogates
    }
    if (byte >= 0xE1 && byte <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (byte == 0xF0) {
        return {4, 0x90, 0xBF};  // below 90 is overlong
    }
    if (byte >= 0xF1 && byte <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (byte == 0xF4) {
        return {4, 0x80, 0x8F};  // above 8F is beyond U+10FFFF
    }
    return {0, 0, 0};
}

}  // namespace

bool isWellFormedUtf8(const unsigned char* bytes, size_t size) {
    size_t at = 0;
    while (at < size) {
        const Lead lead = leadOf(bytes[at]);
        if (lead.length == 0 || size - at < lead.length) {
            return false;
        }
        if (lead.length > 1) {
            const unsigned char second = bytes[at + 1];
            if (second < lead.secondMin || second > lead.secondMax) {
                return false;
            }
            for (size_t i = 2; i < lead.length; ++i) {
                if (!isContinuation(bytes[at + i])) {
                    return false;
                }
            }
        }
        at += lead.length;
    }
    return true;
}

std::string decryptedText(const std::vector<unsigned char>& content, bool base64) {
    if (base64) {
        return Base64::encode(content.data(), static_cast<unsigned int>(content.size()));
    }
    const bool hasZero = std::find(content.begin(), content.end(), 0) != content.end();
    if (hasZero || !isWellFormedUtf8(content.data(), content.size())) {
        BOOST_THROW_EXCEPTION(BadParamsException()
                              << tag_comment("Binary data in CMS. Use base64 to decrypt"));
    }
    return std::string(content.begin(), content.end());
}
