// The byte ranges of well-formed UTF-8 (RFC 3629): the second byte's range depends on the first,
// which excludes overlong forms, surrogates and code points above U+10FFFF.
#include "well-formed-utf8.h"

#include <cstddef>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadByte {
    std::size_t length;  // 0: not a lead byte
    // Range for the second byte only; every later continuation byte must lie in 0x80–0xBF.
    unsigned char secondLow;
    unsigned char secondHigh;
};

LeadByte leadByte(unsigned char byte) {
    // 0xC0 and 0xC1 are left out: they could only begin overlong two-byte forms.
    if (byte >= 0xC2 && byte <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (byte == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    // Example: ED A0 80 fails at A0, which is above 9F. ED becomes one U+FFFD, and A0 and 80 each
    // become one more as stray continuation bytes, so three in all.
    if (byte == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (byte >= 0xE1 && byte <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (byte == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (byte == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    if (byte >= 0xF1 && byte <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    // 0x80–0xC1 and 0xF5–0xFF are no lead byte; each is replaced on its own.
    return {0, 0, 0};
}

}  // namespace

std::string wellFormedUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto first = static_cast<unsigned char>(text[at]);
        if (first < 0x80) {
            result.push_back(text[at++]);
            continue;
        }
        const LeadByte lead = leadByte(first);
        std::size_t taken = 1;
        // The loop stops at the first byte out of range or at the end of the text, so `taken` is
        // the maximal subpart. Example: E2 82 'A' breaks at 'A' with taken 2.
        while (lead.length != 0 && taken < lead.length && at + taken < text.size()) {
            const auto next = static_cast<unsigned char>(text[at + taken]);
            const unsigned char low = taken == 1 ? lead.secondLow : 0x80;
            const unsigned char high = taken == 1 ? lead.secondHigh : 0xBF;
            if (next < low || next > high) {
                break;
            }
            ++taken;
        }
        // A sequence cut short by the end of the text, such as a final E2 82, also becomes a
        // single U+FFFD.
        if (lead.length != 0 && taken == lead.length) {
            result.append(text.substr(at, taken));
        } else {
            result.append(kReplacement);
        }
        // `taken` is at least 1, so the loop always advances. The byte that broke a subpart is
        // examined again as a new start.
        at += taken;
    }
    return result;
}
