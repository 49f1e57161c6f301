// Native-messaging framing: a 4-byte little-endian length, then exactly one JSON value in UTF-8.
// Used by the standard-stream connection and by the tests that drive it with string streams.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "host-exception.h"

// Largest frame accepted or sent: Chromium's own cap for host-to-browser messages.
constexpr uint32_t kMaxFrameSize = 1024 * 1024;
// Deepest nesting of arrays and objects accepted in a frame. Thrift's own recursion limit (64
// structs, two JSON levels each in its JSON protocol) plus the message envelope stays below it;
// re-serialising and freeing a value are recursive, so a deeper one could overflow the stack.
constexpr int kMaxJsonDepth = 160;

// The next frame's value; nothing when the input ends before a whole length word (0 to 3 stray
// bytes are dropped). A body that ends early throws RuntimeException "FixedLengthSource:
// unexpected EOF", a frame over `limit` or nested deeper than kMaxJsonDepth a RuntimeException,
// bad JSON the JSON library's error.
std::optional<nlohmann::json> readFrame(std::istream& in, uint32_t limit = kMaxFrameSize);

// A frame over the limit, refused before any of it was written.
class FrameTooLargeException : public RuntimeException {
public:
    FrameTooLargeException(const char* file, int line)
        : RuntimeException(file, line, "Native-messaging frame too large") {}
};

// Writes the value compactly (keys in byte order, UTF-8 unescaped) as one frame and flushes.
// A stream failure throws TTransportException END_OF_FILE; ill-formed UTF-8 the JSON library's
// error; a frame over `limit` a FrameTooLargeException, before anything is written.
void writeFrame(std::ostream& out, const nlohmann::json& value, uint32_t limit = kMaxFrameSize);
