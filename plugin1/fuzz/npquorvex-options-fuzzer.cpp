// Fuzzes npQuorvex's readers of the page's options: the JSON text a page sends becomes page
// objects through the entry's value conversion, and the options object is read as npQuorvex's
// members read it (lists of text through "length", flags, single values). Certificate lists
// and flags written plainly in the JSON must be read as written.
#include "page-value-fuzz.h"

#include "convert.h"
#include "fb1/convert.h"
#include "plugin1/FlagOptions.h"
#include "plugin1/ListOptions.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The certificate lists and flags the options object's JSON writes plainly.
void checkAsWritten(const nlohmann::json& page, const FB::VariantMap& options) {
    if (!page.is_object()) {
        return;
    }
    std::vector<plugin1::TextList> written;
    for (const char* name : {"certificates", "CA", "CRL"}) {
        const auto texts = page.contains(name)
                               ? textsWritten(page.at(name), true)
                               : std::optional<plugin1::TextList>(plugin1::TextList());
        if (!texts) {
            written.clear();
            break;
        }
        written.push_back(*texts);
    }
    if (!written.empty()) {
        std::tuple<plugin1::TextList, plugin1::TextList, plugin1::TextList> read;
        try {
            read = plugin1::parseCertificatesOption(options);
        } catch (const std::exception&) {
            readWrongly("certificate lists");
        }
        if (std::get<0>(read) != written[0] || std::get<1>(read) != written[1] ||
            std::get<2>(read) != written[2]) {
            readWrongly("certificate lists");
        }
    }
    for (const char* name : {"base64", "useHardwareHash", "verifyCertificate", "detached"}) {
        if (page.contains(name) && page.at(name).is_boolean()) {
            QuorvexCore::Options flags;
            plugin1::copyFlag(options, name, flags);
            if (flags.count(name) == 0 || flags.at(name) != page.at(name).get<bool>()) {
                readWrongly("flag");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto host = std::make_shared<FB::BrowserHost>();
    const auto value = pageValueFromFuzzInput(data, size, host);
    if (value) {
        refusalsExpected([&]() { plugin1::readListOption(*value); });
        refusalsExpected([&]() { plugin1::readTextList(*value); });
        FB::VariantMap options;
        refusalsExpected([&]() { options = FB1::convert_cast<FB::VariantMap>(*value); });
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
        checkAsWritten(pageJsonOfFuzzInput(data, size), options);
    }
    host->shutdown();
    return 0;
}
