// Reading the certificate filter.
#include "cert-filter.h"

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

}  // namespace

CertFilter parseCertFilter(const std::string& text) {
    const nlohmann::json filter = nlohmann::json::parse(text);
    CertFilter result;
    if (!filter.is_object()) {
        return result;
    }
    const auto tags = filter.find("tags");
    if (tags != filter.end()) {
        forEachElement(*tags, [&result](const nlohmann::json& tag) {
            // get<int> refuses strings, objects and null but converts every number.
            if (!tag.is_number()) {
                throw nlohmann::json::type_error::create(
                    302, std::string("type must be number, but is ") + tag.type_name(), &tag);
            }
            result.tags.insert(tag.get<int>());
        });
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
