// Fuzzes the page values of the plug-ins' C entry: the JSON text a page sends, turned into page
// objects, arrays and functions, read back as the plug-ins read them and written out again as a
// result. Refused input is fine; crashes, sanitizer reports and output that is not JSON are not.
// A value without functions must come out as it went in (numbers compared as numbers: a page's
// numbers are doubles, those of int's range handed on as int).
#include "entry/JsonValue.h"

#include "BrowserHost.h"
#include "fb1/JSFunction.h"
#include "fb1/convert.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

bool holdsFunction(const nlohmann::json& value) {
    if (value.is_object() && value.contains("$function")) {
        return true;
    }
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (holdsFunction(item)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto host = std::make_shared<FB::BrowserHost>();
    const auto makeFunction = [&host](uint64_t) {
        return FB1::ScriptFunction::make(host, nullptr);
    };
    FB::variant value;
    nlohmann::json page;
    try {
        page = FB::entry::parseJson(text);
        value = FB::entry::fromJson(page, host, makeFunction);
    } catch (const std::exception&) {
        return 0;
    }
    // The conversions plug-in 1's members apply to page values; their refusals are expected.
    try {
        FB1::convert_cast<FB::VariantMap>(value);
    } catch (const std::exception&) {
    }
    try {
        FB1::convert_cast<FB::StringList>(value);
    } catch (const std::exception&) {
    }
    const std::string result = FB::entry::resultJson(value);
    nlohmann::json written;
    try {
        written = FB::entry::parseJson(result);
    } catch (const std::exception&) {
        std::abort();
    }
    if (!holdsFunction(page) && written != nlohmann::json::array({page})) {
        std::fprintf(stderr, "the value came out as %s\n", result.c_str());
        std::abort();
    }
    return 0;
}
