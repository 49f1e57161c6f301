/*
 * Turns page values into lists of text. A value already holding a string list is taken as it is. A
 * page object is read as an array, with each entry converted to text. The certificates option
 * yields three lists in a fixed order.
 */
#include "plugin1/ListOptions.h"

#include "JSObject.h"
#include "fb1/convert.h"

namespace plugin1 {

TextList toTextList(const FB::VariantList& values) {
    TextList out;
    out.reserve(values.size());
    for (const FB::variant& value : values) {
        out.push_back(FB1::convert_cast<std::string>(value));
    }
    return out;
}

TextList readTextList(const FB::variant& value) {
    return toTextList(FB1::convert_cast<FB::VariantList>(value));
}

TextList readListOption(const FB::variant& value) {
    if (value.is_of_type<FB::StringList>()) {
        return value.cast<FB::StringList>();
    }
    // Only a page object reads as an array here; the conversion refuses every other kind.
    const FB::variant object = FB1::convert_cast<FB::JSObjectPtr>(value);
    return toTextList(FB1::convert_cast<FB::VariantList>(object));
}

std::tuple<TextList, TextList, TextList> parseCertificatesOption(const FB::VariantMap& options) {
    const auto list = [&options](const char* name) {
        const auto entry = options.find(name);
        // A missing key gives an empty list, but a present key whose value is neither a string
        // list nor a page array throws.
        return entry == options.end() ? TextList() : readListOption(entry->second);
    };
    TextList certificates = list("certificates");
    TextList authorities = list("CA");
    TextList revocations = list("CRL");
    return {std::move(certificates), std::move(authorities), std::move(revocations)};
}

}  // namespace plugin1
