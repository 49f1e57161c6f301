// Names from outside as the log shows them.
#include "log-name.h"

#include <cstdio>

// Returns a copy; bytes that need no escape keep their position and value, so a plain name comes
// back unchanged.
std::string logName(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    // Each escaped byte becomes four characters (backslash, x, two lowercase hex digits); text
    // holds five so snprintf has room for its terminating zero.
    const auto escape = [&shown](unsigned char byte) {
        char text[5];
        std::snprintf(text, sizeof text, "\\x%02x", byte);
        shown += text;
    };
    for (std::size_t at = 0; at < name.size(); ++at) {
        const auto byte = static_cast<unsigned char>(name[at]);
        // UTF-8 writes C1 controls as 0xC2 followed by 0x80..0x9F; a 0xC2 at the end of the name,
        // or before any other byte, is copied unchanged.
        const bool c1 = byte == 0xc2 && at + 1 < name.size() &&
                        static_cast<unsigned char>(name[at + 1]) >= 0x80 &&
                        static_cast<unsigned char>(name[at + 1]) <= 0x9f;
        if (c1) {
            escape(byte);
            // The pre-increment consumes the second byte, so C2 85 becomes \xc2\x85 and the loop
            // resumes after the pair.
            escape(static_cast<unsigned char>(name[++at]));
        } else if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            escape(byte);
        } else {
            shown += name[at];
        }
    }
    return shown;
}
