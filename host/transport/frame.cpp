// Reading and writing one native-messaging frame.
#include "frame.h"

#include <thrift/transport/TTransportException.h>

#include <string>

#include "host-exception.h"
#include "logger.h"
#include "tv/json_parse.h"

using apache::thrift::transport::TTransportException;

namespace {

// Reads exactly `size` body bytes, in chunks, failing when the input ends first.
std::string readBody(std::istream& in, uint32_t size) {
    // The body string is sized up front so that each read fills its unfilled tail in place; `done`
    // counts the bytes already there. A length of 0 skips the loop and returns an empty body,
    // which the JSON parse then rejects.
    std::string body(size, '\0');
    uint32_t done = 0;
    while (done < size) {
        in.read(&body[done], static_cast<std::streamsize>(size - done));
        const auto got = static_cast<uint32_t>(in.gcount());
        // istream::read comes back short only at end of input, and it also sets failbit. The next
        // pass then reads nothing while the stream is failed, and that throws. Example: a length
        // of 20 over a 10-byte body takes 10 bytes first, then 0, then throws.
        if (got == 0 && !in) {
            throw RuntimeException(__FILE__, __LINE__, "FixedLengthSource: unexpected EOF");
        }
        done += got;
    }
    return body;
}

}  // namespace

std::optional<nlohmann::json> readFrame(std::istream& in, uint32_t limit) {
    unsigned char header[4];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // The check uses gcount and not the stream state, so 1 to 3 bytes before the end count as a
    // clean end of input rather than an error.
    if (in.gcount() < static_cast<std::streamsize>(sizeof header)) {
        return std::nullopt;
    }
    // Example: header bytes 05 01 00 00 give 0x105, which is 261.
    const uint32_t size = uint32_t(header[0]) | uint32_t(header[1]) << 8 |
                          uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
    // This check runs before readBody allocates anything, so a length word of 0xFFFFFFFF never
    // reserves 4 GiB. A size equal to the limit is accepted.
    if (size > limit) {
        TVLOG(error) << "Refused a native-messaging frame of " << size << " bytes: the limit is "
                     << limit << " bytes";
        throw RuntimeException(__FILE__, __LINE__, "Native-messaging frame too large");
    }
    // Strict: one value, nothing but white space after it; an empty body is a JSON error. The
    // parser itself is iterative; the depth is checked as each array or object opens.
    const auto depthCheck = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        // `depth` counts the containers already open around the one now opening. Example: 160
        // nested arrays pass, and the 161st sees depth 160 and throws.
        if (opens && depth >= kMaxJsonDepth) {
            TVLOG(error) << "Refused a native-messaging frame nested deeper than " << kMaxJsonDepth
                         << " levels";
            throw RuntimeException(__FILE__, __LINE__, "Native-messaging frame nested too deeply");
        }
        // Returning true keeps every value: the callback only guards depth and never filters.
        return true;
    };
    // The whole body is read before parsing, so a frame cut short fails as EOF before any of its
    // JSON is judged.
    return tv::parseJson(readBody(in, size), depthCheck);
}

void writeFrame(std::ostream& out, const nlohmann::json& value, uint32_t limit) {
    const std::string text = value.dump();
    // The comparison runs on the size_t length before the cast to 32 bits, so text over 4 GiB
    // cannot wrap to a small length.
    if (text.size() > limit) {
        TVLOG(error) << "Refused to send a native-messaging frame of " << text.size()
                     << " bytes: the limit is " << limit << " bytes";
        throw FrameTooLargeException(__FILE__, __LINE__);
    }
    const auto size = static_cast<uint32_t>(text.size());
    // Same little-endian byte order that readFrame decodes.
    const char header[4] = {char(size & 0xFF), char(size >> 8 & 0xFF), char(size >> 16 & 0xFF),
                            char(size >> 24 & 0xFF)};
    out.write(header, sizeof header);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // The flush comes first so that a failure of the last buffered bytes also shows in the stream
    // state. The two writes and the flush leave the stream bad on any failure.
    if (!out) {
        throw TTransportException(TTransportException::END_OF_FILE, "");
    }
}
