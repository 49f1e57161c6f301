// Fuzzes tvplugin-host's message reader: the input is what the extension writes on the host's
// standard input, read frame by frame and checked into requests by the reader thread's body.
// Every request that comes out must be one the session can hand to a plug-in as it is, and must
// say what its frame said: the fuzzer reads the frames itself (a little-endian length, then JSON)
// and compares each request with its message, field by field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "log/logging.h"
#include "nm-connection.h"
#include "request-queue.h"

namespace {

void check(const Request& request) {
    const bool named = request.kind != RequestKind::release;
    if (named && (request.name.empty() || request.name.find('\0') != std::string::npos)) {
        std::abort();
    }
    if (request.id > kMaxRequestId || request.instance > kMaxRequestId) {
        std::abort();
    }
    if (request.kind == RequestKind::call || request.kind == RequestKind::set) {
        const auto value = nlohmann::json::parse(request.json, nullptr, false);
        if (value.is_discarded() || (request.kind == RequestKind::call && !value.is_array())) {
            std::abort();
        }
    }
}

// The frames' values in order, as far as each frame is whole and JSON.
std::vector<nlohmann::json> framesOf(const std::string& input) {
    std::vector<nlohmann::json> values;
    for (size_t at = 0; input.size() - at >= 4;) {
        const auto byte = [&](size_t i) {
            return uint32_t(static_cast<unsigned char>(input[at + i]));
        };
        const uint32_t size = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
        if (input.size() - at - 4 < size) {
            break;
        }
        nlohmann::json value = nlohmann::json::parse(input.substr(at + 4, size), nullptr, false);
        if (value.is_discarded()) {
            break;
        }
        values.push_back(std::move(value));
        at += 4 + size;
    }
    return values;
}

[[noreturn]] void wrong(const char* field) {
    std::fprintf(stderr, "a request's %s is not its message's\n", field);
    std::abort();
}

void compare(const Request& request, const nlohmann::json& message) {
    static const char* const kTypes[] = {"create", "call", "get", "set", "release"};
    if (!message.is_object() || message.value("type", "") != kTypes[int(request.kind)]) {
        wrong("type");
    }
    if (nlohmann::json(request.instance) != message.value("instance", nlohmann::json(0))) {
        wrong("instance");
    }
    const char* nameField = request.kind == RequestKind::create ? "mime"
                            : request.kind == RequestKind::call ? "method"
                                                                : "name";
    if (request.kind != RequestKind::release && message.value(nameField, "") != request.name) {
        wrong("name");
    }
    if (request.kind != RequestKind::create && request.kind != RequestKind::release &&
        nlohmann::json(request.id) != message.value("id", nlohmann::json())) {
        wrong("id");
    }
    const nlohmann::json written =
        request.kind == RequestKind::call  ? message.value("args", nlohmann::json::array())
        : request.kind == RequestKind::set ? message.value("value", nlohmann::json())
                                           : nlohmann::json();
    if ((request.kind == RequestKind::call || request.kind == RequestKind::set) &&
        nlohmann::json::parse(request.json) != written) {
        wrong("value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initLogging(LogLevel::fatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    NmConnectionInstance connection(&in, &out);
    RequestQueue queue;
    readRequests(connection, queue);
    const RequestQueue::Batch batch = queue.wait();
    if (!batch.end || !out.str().empty()) {
        std::abort();
    }
    const std::vector<nlohmann::json> messages = framesOf(in.str());
    if (batch.requests.size() > messages.size()) {
        wrong("frame");
    }
    for (size_t i = 0; i < batch.requests.size(); ++i) {
        check(batch.requests[i]);
        compare(batch.requests[i], messages[i]);
    }
    return 0;
}
