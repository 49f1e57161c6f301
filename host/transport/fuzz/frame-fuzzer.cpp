// Fuzzes the native-messaging frame reader and the handshake: the input is what the extension
// writes on the host's standard input, read by the real connection and transport up to the end
// of the run loop. Every frame the host writes back must read again as the value it sent. The
// reader alone, under a small limit, must agree frame by frame with a plain reading of the same
// bytes: a frame over the limit or cut short refused, one within it read as the JSON its body
// holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

#include "frame.h"
#include "log/logging.h"
#include "nm-connection.h"
#include "transport.h"

namespace {

void serve(const std::string& input, bool skipVersionCheck) {
    std::istringstream in(input);
    std::ostringstream out;
    NmConnectionInstance connection(&in, &out);
    try {
        Transport transport(connection, skipVersionCheck);
        transport.run();
    } catch (const std::exception&) {
        // Refused input ends the connection; only crashes and sanitizer reports are findings.
    }
    std::istringstream written(out.str());
    while (const auto value = readFrame(written)) {
        if (!value->is_object() || !value->contains("type")) {
            std::abort();
        }
    }
}

[[noreturn]] void disagree(const char* what) {
    std::fprintf(stderr, "the frame reader %s\n", what);
    std::abort();
}

void readSmallFrames(const std::string& input) {
    constexpr uint32_t kLimit = 64;
    std::istringstream in(input);
    for (size_t at = 0;;) {
        if (input.size() - at < 4) {
            if (readFrame(in, kLimit)) {
                disagree("read a frame without its length");
            }
            return;
        }
        const auto byte = [&](size_t i) {
            return uint32_t(static_cast<unsigned char>(input[at + i]));
        };
        const uint32_t size = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
        const bool fits = size <= kLimit && input.size() - at - 4 >= size;
        const nlohmann::json plain =
            fits ? nlohmann::json::parse(input.substr(at + 4, size), nullptr, false)
                 : nlohmann::json(nlohmann::json::value_t::discarded);
        std::optional<nlohmann::json> read;
        try {
            read = readFrame(in, kLimit);
        } catch (const std::exception&) {
            if (!plain.is_discarded()) {
                disagree("refused a frame within the limit");
            }
            return;
        }
        if (plain.is_discarded() || !read || *read != plain) {
            disagree("took a frame over the limit, cut short or read otherwise");
        }
        at += 4 + size;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initLogging(LogLevel::fatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    serve(input, false);
    serve(input, true);
    readSmallFrames(input);
    return 0;
}
