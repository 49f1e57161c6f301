// Fuzzes npTavinelPlugin's staged readers of the page's options: the JSON text a page sends
// becomes page objects through the entry's value conversion, and each conversion settles on the
// browser thread (here, while the host's queue is served), as the plug-in's members read them.
// An options object whose flags, period and certificate lists are written plainly in the JSON
// must be read as written.
#include "page-value-fuzz.h"

#include "convert.h"
#include "src/StagedReaders.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace {

// A whole number a page's double holds exactly.
bool exactNumber(const nlohmann::json& value) {
    constexpr int64_t kExact = int64_t(1) << 53;
    return value.is_number_integer() &&
           (value.is_number_unsigned() ? value.get<uint64_t>() < uint64_t(kExact)
                                       : value.get<int64_t>() > -kExact);
}

// What the stages read when the page's options object writes everything they read plainly;
// nothing to compare otherwise (a reader may refuse the rest, and one refusal ends the stage).
struct Written {
    std::vector<work::TextList> lists;  // certificates, CA, CRL
    PrivateKeyBase::KeyUsagePeriod period;
};

std::optional<Written> writtenPlainly(const nlohmann::json& page) {
    if (!page.is_object() || page.contains("tspOptions")) {
        return std::nullopt;
    }
    Written written;
    for (const char* name : {"base64", "useHardwareHash", "verifyCertificate"}) {
        if (page.contains(name) && !page.at(name).is_boolean()) {
            return std::nullopt;
        }
    }
    for (const char* name : {"notBefore", "notAfter"}) {
        if (page.contains(name) && !exactNumber(page.at(name))) {
            return std::nullopt;
        }
    }
    if (page.contains("notBefore")) {
        written.period.start = page.at("notBefore").get<int64_t>();
    }
    if (page.contains("notAfter")) {
        written.period.end = page.at("notAfter").get<int64_t>();
    }
    for (const char* name : {"certificates", "CA", "CRL"}) {
        const auto texts = page.contains(name) ? textsWritten(page.at(name), false)
                                               : std::optional<work::TextList>(work::TextList());
        if (!texts) {
            return std::nullopt;
        }
        written.lists.push_back(*texts);
    }
    return written;
}

void readStaged(const FB::variant& value, FB::BrowserHost& host,
                const std::optional<Written>& written) {
    const auto certificates = std::make_shared<work::TextList>();
    const auto authorities = std::make_shared<work::TextList>();
    const auto crls = std::make_shared<work::TextList>();
    const auto extensions = std::make_shared<QuorvexCore::Extensions>();
    const auto later = std::make_shared<work::Pending>();
    auto period = std::make_shared<PrivateKeyBase::KeyUsagePeriod>();
    work::Pending started;
    refusalsExpected([&]() {
        started.push_back(
            FB::convertToList(value).then([extensions, later](const FB::VariantList& entries) {
                work::toStringList(entries);
                work::readExtensionEntries(entries, extensions, "extension", *later);
            }));
    });
    refusalsExpected([&]() {
        started.push_back(FB::convertToMap(value).then(
            [certificates, authorities, crls, later, period](const FB::VariantMap& options) {
                QuorvexCore::Options flags;
                for (const char* name : {"base64", "useHardwareHash", "verifyCertificate"}) {
                    work::copyFlagWhenPresent(options, name, flags);
                }
                work::readKeyUsagePeriod(options, *period);
                for (auto& pending :
                     work::parseCertificateListOptions(options, certificates, authorities, crls)) {
                    later->push_back(std::move(pending));
                }
                const work::TspReading tsp = work::parseTspOptions(options);
                later->insert(later->end(), tsp.first.begin(), tsp.first.end());
                later->insert(later->end(), tsp.second->begin(), tsp.second->end());
            }));
    });
    // Continuations may start further conversions; serve the queue until nothing is left.
    while (host.processEvents() > 0) {
    }
    started.clear();
    later->clear();
    if (written && (*certificates != written->lists[0] || *authorities != written->lists[1] ||
                    *crls != written->lists[2])) {
        readWrongly("certificate lists");
    }
    if (written && (period->start != written->period.start || period->end != written->period.end)) {
        readWrongly("key usage period");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto host = std::make_shared<FB::BrowserHost>();
    const auto value = pageValueFromFuzzInput(data, size, host);
    if (value) {
        readStaged(*value, *host, writtenPlainly(pageJsonOfFuzzInput(data, size)));
    }
    host->shutdown();
    return 0;
}
