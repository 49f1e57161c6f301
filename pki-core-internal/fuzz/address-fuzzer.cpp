// Fuzzes the splitting of time-stamp authority and proxy addresses. An address taken must give
// its text back from its parts ([scheme "://"] host [":" port] [path]), with a host that holds no
// ':' or '/', and no blank, '?' or '#' anywhere but where the form allows none either: so a split
// at the wrong place, or a part that lets a blank through, is seen.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Exception.h"
#include "Network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const Uri uri(text);
        const std::string head = (uri.scheme().empty() ? "" : uri.scheme() + "://") + uri.host();
        const bool portWritten = text.size() > head.size() && text[head.size()] == ':';
        const std::string whole = head + (portWritten ? ":" + uri.port() : "") + uri.path();
        const bool clean = !uri.host().empty() &&
                           uri.host().find_first_of(":/ ") == std::string::npos &&
                           text.find(' ') == std::string::npos &&
                           uri.path().find_first_of("?#") == std::string::npos &&
                           (uri.path().empty() || uri.path()[0] == '/') &&
                           uri.port().find('/') == std::string::npos;
        if (whole != text || !clean) {
            std::fprintf(stderr, "split wrongly: [%s] [%s] [%s] [%s]\n", uri.scheme().c_str(),
                         uri.host().c_str(), uri.port().c_str(), uri.path().c_str());
            std::abort();
        }
    } catch (const BadParamsException&) {
    }
    return 0;
}
