// Reading the certificate filter.
#include "cert-filter.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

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

// The tag as an int. get<int> would convert any number, and a double beyond int's range is
// undefined behaviour, so the value is checked in its own type first.
int tagValue(const nlohmann::json& tag) {
    constexpr auto kLowest = std::numeric_limits<int>::min();
    constexpr auto kHighest = std::numeric_limits<int>::max();
    if (!tag.is_number()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + tag.type_name(), &tag);
    }
    bool fits = false;
    if (tag.is_number_unsigned()) {
        fits = tag.get<uint64_t>() <= static_cast<uint64_t>(kHighest);
    } else if (tag.is_number_integer()) {
        const int64_t value = tag.get<int64_t>();
        fits = value >= kLowest && value <= kHighest;
    } else {
        const double value = tag.get<double>();
        fits = std::trunc(value) == value && value >= kLowest && value <= kHighest;
    }
    if (!fits) {
        throw CertFilterTagError("tag must be an integer from " + std::to_string(kLowest) + " to " +
                                 std::to_string(kHighest) + ", but is " + tag.dump());
    }
    return tag.get<int>();
}

}  // namespace

CertFilter parseCertFilter(const std::string& text) {
    const nlohmann::json filter = nlohmann::json::parse(text);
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
