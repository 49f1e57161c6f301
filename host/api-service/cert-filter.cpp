// Reading the certificate filter.
#include "cert-filter.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "tv/json_integer.h"
#include "tv/json_parse.h"

namespace {

// Calls `take` for each element of an array, or once for any other value.
template <typename Take>
void forEachElement(const nlohmann::json& member, Take take) {
    if (member.is_array()) {
        for (const auto& element : member) {
            take(element);
        }
    } else {
        take(member);
    }
}

// The tag as an int: a number that is not an integer of int's range is refused as a tag error,
// any other value with the JSON library's type error.
int tagValue(const nlohmann::json& tag) {
    try {
        return tv::jsonInteger<int>(tag);
    } catch (const nlohmann::json::out_of_range&) {
        throw CertFilterTagError(
            "tag must be an integer from " + std::to_string(std::numeric_limits<int>::min()) +
            " to " + std::to_string(std::numeric_limits<int>::max()) + ", but is " + tag.dump());
    }
}

}  // namespace

CertFilter parseCertFilter(const std::string& text) {
    const nlohmann::json filter = tv::parseJson(text);
    CertFilter result;
    if (!filter.is_object()) {
        return result;
    }
    const auto tags = filter.find("tags");
    if (tags != filter.end()) {
        forEachElement(*tags,
                       [&result](const nlohmann::json& tag) { result.tags.insert(tagValue(tag)); });
    }
    const auto tokenGuids = filter.find("tokenGuids");
    if (tokenGuids != filter.end()) {
        forEachElement(*tokenGuids, [&result](const nlohmann::json& guid) {
            result.tokenGuids.insert(guid.get<std::string>());
        });
    }
    return result;
}

std::string certFilterErrorText(const std::exception& error) {
    const std::string quoted =
        nlohmann::json(error.what()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}
