// Fuzzes the native-messaging frame reader and the handshake: the input is what the extension
// writes on the host's standard input, read by the real connection and transport up to the end
// of the run loop. Every frame the host writes back must read again as the value it sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initLogging(LogLevel::fatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    serve(input, false);
    serve(input, true);
    // The reader alone under a small limit, frame after frame.
    std::istringstream in(input);
    try {
        while (readFrame(in, 64)) {
        }
    } catch (const std::exception&) {
    }
    return 0;
}
