// Fuzzes the splitting of time-stamp authority and proxy addresses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Exception.h"
#include "Network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const Uri uri(std::string(reinterpret_cast<const char*>(data), size));
        (void)uri.host();
    } catch (const BadParamsException&) {
    }
    return 0;
}
