// Turns a fuzz input into a page value as the plug-ins' C entry makes it from the page's JSON,
// for the fuzz targets of the plug-ins' option readers.
#pragma once

#include "entry/JsonValue.h"

#include "BrowserHost.h"
#include "fb1/JSFunction.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

inline std::optional<FB::variant> pageValueFromFuzzInput(
    const uint8_t* data, size_t size, const std::shared_ptr<FB::BrowserHost>& host) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto makeFunction = [&host](uint64_t) {
        return FB1::ScriptFunction::make(host, nullptr);
    };
    try {
        return FB::entry::fromJson(FB::entry::parseJson(text), host, makeFunction);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Readers refuse what they cannot take; crashes, sanitizer reports and runaway allocation are
// the findings.
template <typename Body>
void refusalsExpected(Body&& body) {
    try {
        body();
    } catch (const std::exception&) {
    }
}
