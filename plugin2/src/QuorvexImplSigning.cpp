// The reader of the certificate-list options that verification and time-stamp checks share.
#include "StagedReaders.h"

#include "convert.h"

namespace work {

Pending parseCertificateListOptions(const FB::VariantMap& options, const SharedTexts& certificates,
                                    const SharedTexts& authorities, const SharedTexts& crls) {
    Pending pending;
    const std::pair<const char*, SharedTexts> lists[] = {
        {"certificates", certificates},
        {"CA", authorities},
        {"CRL", crls},
    };
    for (const auto& [name, texts] : lists) {
        const auto found = options.find(name);
        if (found == options.end()) {
            continue;
        }
        pending.push_back(
            FB::convertToList(found->second).then([texts = texts](const FB::VariantList& values) {
                *texts = toStringList(values);
            }));
    }
    return pending;
}

}  // namespace work
