// Fuzzes the certificate filter of ApiService.queryCerts: any text the extension sends. Refusals
// (the JSON library's parse and type errors, tags out of range) are fine; crashes, sanitizer
// reports, or an error text that is not valid UTF-8 (it goes back to the extension in a reply) are
// not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cert-filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const CertFilter filter = parseCertFilter(text);
        for (const std::string& guid : filter.tokenGuids) {
            (void)nlohmann::json(guid).dump();  // came from parsed JSON: valid UTF-8
        }
    } catch (const CertFilterTagError& e) {
        (void)nlohmann::json(std::string(e.what())).dump();  // built from a dump: valid UTF-8
    } catch (const nlohmann::json::exception& e) {
        try {
            (void)nlohmann::json(certFilterErrorText(e)).dump();
        } catch (const nlohmann::json::exception&) {
            std::abort();
        }
    }
    return 0;
}
