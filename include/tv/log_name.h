// Names from outside (the files of a folder another user or program may write) as a log line or a
// warning on standard error shows them: tvlink's records and the token module's warnings, which
// reach tvlink's log too. One rule for both, so a name can neither end its line and forge the
// next one nor move a terminal's cursor.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tv {

namespace log_name_detail {

// The length of the well-formed UTF-8 sequence at the start of text (shortest form, no surrogate,
// at most U+10FFFF) and its code point; 0 when the first byte starts none.
inline std::size_t utf8Sequence(std::string_view text, char32_t* point) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        *point = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range, narrowed for some leads
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    char32_t value = lead & (0xff >> (length + 1));
    for (std::size_t at = 1; at < length; ++at) {
        if ((byte(at) & 0xc0) != 0x80) {
            return 0;
        }
        value = value << 6 | (byte(at) & 0x3f);
    }
    *point = value;
    return length;
}

// Characters a line of text must not carry raw: C0 controls, DEL and C1 controls (a line break,
// a terminal's escape, CSI), the line and paragraph separators, and the backslash of the escapes.
inline bool mustBeEscaped(char32_t point) {
    return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == 0x2028 || point == 0x2029 ||
           point == '\\';
}

}  // namespace log_name_detail

// The name with each byte of such a character, and each byte that is not part of well-formed
// UTF-8 (a raw 0x9b is CSI to an 8-bit terminal), written as \xNN; the rest as it is.
inline std::string logName(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    while (!name.empty()) {
        char32_t point = 0;
        std::size_t length = log_name_detail::utf8Sequence(name, &point);
        const bool escaped = length == 0 || log_name_detail::mustBeEscaped(point);
        length = length == 0 ? 1 : length;
        for (std::size_t at = 0; at < length; ++at) {
            if (escaped) {
                char text[5];
                std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned char>(name[at]));
                shown += text;
            } else {
                shown += name[at];
            }
        }
        name.remove_prefix(length);
    }
    return shown;
}

}  // namespace tv
