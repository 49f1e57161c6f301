// Fuzzes tvplugin-host's message reader: the input is what the extension writes on the host's
// standard input, read frame by frame and checked into requests by the reader thread's body.
// Every request that comes out must be one the session can hand to a plug-in as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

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
    for (const Request& request : batch.requests) {
        check(request);
    }
    return 0;
}
