// Fuzzes the certificate filter of ApiService.queryCerts: any text the extension sends. Refusals
// (the JSON library's parse and type errors, tags out of range) are fine; crashes, sanitizer
// reports, or an error text that is not valid UTF-8 (it goes back to the extension in a reply) are
// not. A filter read must hold every tag written as an integer of int's range and every token
// GUID written as a text, and read the same with a member that is not an array written as an
// array of that one element.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "cert-filter.h"

namespace {

[[noreturn]] void wrong(const char* what) {
    std::fprintf(stderr, "the filter read %s\n", what);
    std::abort();
}

// Checks the filter read against the text's JSON as the library alone reads it.
void checkFilter(const std::string& text, const CertFilter& filter) {
    const nlohmann::json plain = nlohmann::json::parse(text, nullptr, false);
    if (!plain.is_object()) {
        return;
    }
    nlohmann::json wrapped = plain;
    for (const std::string name : {"tags", "tokenGuids"}) {
        if (!plain.contains(name)) {
            continue;
        }
        if (!plain.at(name).is_array()) {
            wrapped[name] = nlohmann::json::array({plain.at(name)});
        }
        for (const nlohmann::json& item : wrapped[name]) {
            const bool intTag = name == "tags" && item.is_number_integer() &&
                                item >= std::numeric_limits<int>::min() &&
                                item <= std::numeric_limits<int>::max();
            if (intTag && filter.tags.count(item.get<int>()) == 0) {
                wrong("without a tag written in it");
            }
            if (name == "tokenGuids" && item.is_string() &&
                filter.tokenGuids.count(item.get<std::string>()) == 0) {
                wrong("without a token GUID written in it");
            }
        }
    }
    const CertFilter again = parseCertFilter(wrapped.dump());
    if (again.tags != filter.tags || again.tokenGuids != filter.tokenGuids) {
        wrong("otherwise with its members written as arrays");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const CertFilter filter = parseCertFilter(text);
        for (const std::string& guid : filter.tokenGuids) {
            (void)nlohmann::json(guid).dump();  // came from parsed JSON: valid UTF-8
        }
        checkFilter(text, filter);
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
