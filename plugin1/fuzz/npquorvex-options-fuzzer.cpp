// Fuzzes npQuorvex's readers of the page's options: the JSON text a page sends becomes page
// objects through the entry's value conversion, and the options object is read as npQuorvex's
// members read it (lists of text through "length", flags, single values).
#include "page-value-fuzz.h"

#include "convert.h"
#include "fb1/convert.h"
#include "plugin1/FlagOptions.h"
#include "plugin1/ListOptions.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
    }
    host->shutdown();
    return 0;
}
