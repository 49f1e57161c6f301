// Turns a fuzz input into a page value as the plug-ins' C entry makes it from the page's JSON,
// for the fuzz targets of the plug-ins' option readers, and tells what the JSON itself says an
// option holds, for the targets' checks of what the readers read.
#pragma once

#include "entry/JsonValue.h"

#include "BrowserHost.h"
#include "fb1/JSFunction.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The input as the page's JSON, read by the JSON library alone (discarded when it is none).
inline nlohmann::json pageJsonOfFuzzInput(const uint8_t* data, size_t size) {
    return nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr,
                                 false);
}

// The texts a list option written in the page's JSON holds: an array of texts, or, for readers
// that read one (plug-in 1's), an array-like object ("length" n, at most its number of members,
// and texts under "0" to "n-1"); none for anything else, which a reader may refuse.
inline std::optional<std::vector<std::string>> textsWritten(const nlohmann::json& value,
                                                            bool arrayLike) {
    std::vector<std::string> texts;
    if (value.is_array()) {
        for (const auto& item : value) {
            if (!item.is_string()) {
                return std::nullopt;
            }
            texts.push_back(item.get<std::string>());
        }
        return texts;
    }
    if (!arrayLike || !value.is_object() || !value.contains("length") ||
        !value.at("length").is_number_unsigned() || value.at("length") > value.size()) {
        return std::nullopt;
    }
    for (uint64_t i = 0; i < value.at("length").get<uint64_t>(); ++i) {
        const auto item = value.find(std::to_string(i));
        if (item == value.end() || !item->is_string()) {
            return std::nullopt;
        }
        texts.push_back(item->get<std::string>());
    }
    return texts;
}

// Aborts with the name of what a reader got wrong.
[[noreturn]] inline void readWrongly(const char* what) {
    std::fprintf(stderr, "the page's %s read otherwise than written\n", what);
    std::abort();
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
