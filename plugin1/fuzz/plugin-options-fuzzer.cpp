// Fuzzes the plug-ins' readers of the page's options: the JSON text a page sends becomes page
// objects through the entry's value conversion, and the options object is read as npQuorvex's
// members read it (lists of text through "length", flags, single values) and as
// npTavinelPlugin's staged members read it (conversions settled on the browser thread). Refusals
// are expected; crashes, sanitizer reports and runaway allocation are not.
#include "entry/JsonValue.h"

#include "BrowserHost.h"
#include "convert.h"
#include "fb1/JSFunction.h"
#include "fb1/convert.h"
#include "plugin1/FlagOptions.h"
#include "plugin1/ListOptions.h"
#include "plugin2/src/StagedReaders.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace {

template <typename Body>
void refusalsExpected(Body&& body) {
    try {
        body();
    } catch (const std::exception&) {
    }
}

void readAsPlugin1(const FB::variant& value) {
    refusalsExpected([&]() { plugin1::readListOption(value); });
    refusalsExpected([&]() { plugin1::readTextList(value); });
    FB::VariantMap options;
    refusalsExpected([&]() { options = FB1::convert_cast<FB::VariantMap>(value); });
    refusalsExpected([&]() { plugin1::parseCertificatesOption(options); });
    QuorvexCore::Options flags;
    for (const char* name : {"base64", "useHardwareHash", "verifyCertificate", "detached"}) {
        refusalsExpected([&]() { plugin1::copyFlag(options, name, flags); });
    }
    refusalsExpected([&]() { plugin1::optionalOption<std::string>(options, "data"); });
    refusalsExpected([&]() { plugin1::optionalOption<unsigned long>(options, "mode"); });
    refusalsExpected([&]() {
        FB1::convert_cast<bool>(plugin1::getOptionOrDefault(options, "useAdminPin", false));
    });
}

// The staged readers: each conversion settles on the browser thread, that is here, while the
// host's queue is served.
void readAsPlugin2(const FB::variant& value, FB::BrowserHost& host) {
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
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto host = std::make_shared<FB::BrowserHost>();
    const auto makeFunction = [&host](uint64_t) {
        return FB1::ScriptFunction::make(host, nullptr);
    };
    FB::variant value;
    try {
        value = FB::entry::fromJson(FB::entry::parseJson(text), host, makeFunction);
    } catch (const std::exception&) {
        return 0;
    }
    readAsPlugin1(value);
    readAsPlugin2(value, *host);
    host->shutdown();
    return 0;
}
