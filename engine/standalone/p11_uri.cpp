// "pkcs11:" URI parsing.
#include "standalone/p11_uri.h"

#include <algorithm>
#include <string>

#include "util/errors.h"
#include "tv/hex.h"
#include "tv/secure_bytes.h"

namespace tveng {
namespace {

struct Name {
    std::string_view text;  // with its "="
    UriAttribute attribute;
    bool query;
};

const Name kNames[] = {
    {"manufacturer=", UriAttribute::manufacturer, false},
    {"serial=", UriAttribute::serial, false},
    {"model=", UriAttribute::model, false},
    {"token=", UriAttribute::token, false},
    {"id=", UriAttribute::id, false},
    {"object=", UriAttribute::object, false},
    {"pin-value=", UriAttribute::pin_value, true},
    {"pin-source=", UriAttribute::pin_source, true},
};

int wrongUri() {
    TVENG_ERR(wrong_uri);
    return 0;
}

// The name of the attribute at the start of `rest` as an error may show it: the printable text
// before its "=". Empty when there is none: a text without "=" may be a value (a PIN) itself.
std::string_view shownName(std::string_view rest) {
    constexpr size_t kShownName = 40;
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos || equals > kShownName ||
        equals > rest.find_first_of(";?&")) {
        return {};
    }
    const std::string_view name = rest.substr(0, equals);
    const bool printable =
        std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
    return printable ? name : std::string_view();
}

// wrong_uri naming the attribute at the start of `rest`, never its value (which may be a PIN).
int wrongAttribute(std::string_view rest, bool query, const char* why) {
    const std::string_view name = shownName(rest);
    const std::string detail =
        (name.empty() ? std::string() : std::string(name) + ": ") + why +
        (query ? " (the query takes pin-value and pin-source)"
               : " (the path takes token, manufacturer, serial, model, id and object)");
    TVENG_ERR_DATA(wrong_uri, detail.c_str());
    return 0;
}

bool percentDecode(std::string_view value, tv::SecureBytes& out) {
    const size_t escapes = static_cast<size_t>(std::count(value.begin(), value.end(), '%'));
    if (value.size() < 3 * escapes) {
        return false;
    }
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(static_cast<unsigned char>(value[i]));
            continue;
        }
        if (i + 2 >= value.size()) {
            return false;
        }
        const int high = tv::hex::digitValue(value[i + 1]);
        const int low = tv::hex::digitValue(value[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<unsigned char>(high * 16 + low));
        i += 2;
    }
    return true;
}

}  // namespace

int parseP11Uri(std::string_view uri, const UriVisitor& visit) {
    constexpr std::string_view kScheme = "pkcs11:";
    if (uri.substr(0, kScheme.size()) != kScheme) {
        return wrongUri();
    }
    std::string_view rest = uri.substr(kScheme.size());
    bool query = false;
    // Each attribute at most once (RFC 7512): of two values neither may silently win.
    unsigned seen = 0;
    while (!rest.empty()) {
        const Name* name = nullptr;
        for (const Name& candidate : kNames) {
            if (candidate.query == query &&
                rest.substr(0, candidate.text.size()) == candidate.text) {
                name = &candidate;
                break;
            }
        }
        if (name == nullptr) {
            return wrongAttribute(
                rest, query,
                query ? "not an attribute of the query" : "not an attribute of the path");
        }
        const unsigned bit = 1u << static_cast<unsigned>(name->attribute);
        if ((seen & bit) != 0) {
            return wrongAttribute(rest, query, "given twice");
        }
        seen |= bit;
        rest.remove_prefix(name->text.size());
        const size_t end = rest.find_first_of(query ? "&" : ";?");
        const std::string_view value = rest.substr(0, end);
        tv::SecureBytes decoded;
        if (!percentDecode(value, decoded)) {
            return wrongUri();
        }
        const int result = visit(name->attribute, decoded);
        if (result < 1) {
            return result;
        }
        if (end == std::string_view::npos) {
            return 1;
        }
        query = query || rest[end] == '?';
        rest.remove_prefix(end + 1);
        if (rest.empty()) {
            return wrongUri();  // a separator must be followed by an attribute
        }
    }
    return 1;
}

}  // namespace tveng
