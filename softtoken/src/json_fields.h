// Fields of the token's JSON files (token.json and its PIN records), read so that a field that is
// missing or of the wrong kind is named ("field "soPin.salt": ..."), never told in the JSON
// parser's own words. Used by the token state and the PIN records.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <p11-kit/pkcs11.h>

#include "bytes.h"

namespace softtoken {
namespace json_fields {

// Each throws std::invalid_argument naming the field (path "soPin" and name "salt": "soPin.salt").
const nlohmann::json& field(const nlohmann::json& object, const std::string& path,
                            const char* name);
std::string text(const nlohmann::json& object, const std::string& path, const char* name);
bool flag(const nlohmann::json& object, const std::string& path, const char* name);
// A whole number from lowest to highest.
unsigned long number(const nlohmann::json& object, const std::string& path, const char* name,
                     unsigned long lowest = 0, unsigned long highest = ~0UL);
std::vector<CK_ULONG> numbers(const nlohmann::json& object, const std::string& path,
                              const char* name);
Bytes hex(const nlohmann::json& object, const std::string& path, const char* name);

}  // namespace json_fields
}  // namespace softtoken
