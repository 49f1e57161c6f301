// Fuzzes npTavinelPlugin's staged readers of the page's options: the JSON text a page sends
// becomes page objects through the entry's value conversion, and each conversion settles on the
// browser thread (here, while the host's queue is served), as the plug-in's members read them.
#include "page-value-fuzz.h"

#include "convert.h"
#include "src/StagedReaders.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void readStaged(const FB::variant& value, FB::BrowserHost& host) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto host = std::make_shared<FB::BrowserHost>();
    const auto value = pageValueFromFuzzInput(data, size, host);
    if (value) {
        readStaged(*value, *host);
    }
    host->shutdown();
    return 0;
}
