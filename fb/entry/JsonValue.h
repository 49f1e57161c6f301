// Page values as JSON text, as the plug-ins' C entry (tvplugin.h) passes them: JSON objects and
// arrays become page objects and arrays of the instance's page, {"$function": id} a page
// function, and results go back as JSON. Used by the entry; the input is the page's.
#pragma once

#include "APITypes.h"
#include "variant.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace FB {
namespace entry {

// Page objects nest at most this deep, in both directions.
constexpr int kMaxDepth = 64;

// Makes the page function that the caller names by `id`.
using FunctionMaker = std::function<JSObjectPtr(uint64_t id)>;

// Strict parse; std::invalid_argument for text that is not JSON or nests too deep.
nlohmann::json parseJson(const std::string& text);

variant fromJson(const nlohmann::json& value, const BrowserHostPtr& host,
                 const FunctionMaker& makeFunction);

// Browser thread (page objects are read). Undefined is null here; inside objects it is left out.
nlohmann::json toJson(const variant& value);

// A result as the entry hands it out: [] for undefined, else [value].
std::string resultJson(const variant& value);

// A message as a JSON string.
std::string messageJson(const std::string& message);

}  // namespace entry
}  // namespace FB
