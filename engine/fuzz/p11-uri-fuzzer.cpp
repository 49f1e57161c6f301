// Fuzzes tvengine's "pkcs11:" URI parser (key URIs of configurations and command lines, and
// "rand_token") as the key loader drives it: token attributes select among devices, id and object
// become template values, pin-source must name a file. A URI read whole is written again from
// its decoded values (every byte percent-encoded) and must read back as the same values. The
// custom mutator works on the URI's attributes (a value's decoded bytes, an attribute added from
// the dictionary, dropped or moved), so mutations keep reaching the checks after the scheme. The
// devices kept are exactly those whose token fields, without their space padding, are the values
// the URI names (the fuzzer's own table of the two stand-in tokens). A refused URI's error names
// at most an attribute: the text of the URI just before an "=" (never a value, which may be a PIN).
#include <openssl/err.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standalone/devices.h"
#include "standalone/p11_uri.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize)
    __attribute__((weak));

namespace {

// A CK_TOKEN_INFO text field: the value, then the space padding of PKCS#11.
template <size_t N>
void setField(unsigned char (&field)[N], const char* value) {
    std::memset(field, ' ', N);
    std::memcpy(field, value, std::min(N, std::strlen(value)));
}

std::vector<tveng::Device> devices() {
    std::vector<tveng::Device> out(2);
    const char* labels[] = {"My Token", "t"};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].slot = i;
        setField(out[i].info.label, labels[i]);
        setField(out[i].info.manufacturerID, "Morvik Co.");
        setField(out[i].info.model, "Tavinel ONYX");
        setField(out[i].info.serialNumber, i == 0 ? "0001" : "0002");
    }
    return out;
}

const char* const kNames[] = {"manufacturer", "serial", "model",     "token",
                              "id",           "object", "pin-value", "pin-source"};

bool inQuery(tveng::UriAttribute attribute) {
    return attribute == tveng::UriAttribute::pin_value ||
           attribute == tveng::UriAttribute::pin_source;
}

using Attributes = std::vector<std::pair<tveng::UriAttribute, std::string>>;

// The URI of the attributes, every value byte percent-encoded (upper or lower case hex).
std::string uriOf(const Attributes& attributes, bool lowerHex) {
    std::string uri = "pkcs11:";
    char separator = 0;
    for (const auto& [attribute, value] : attributes) {
        if (separator != 0) {
            uri += inQuery(attribute) && separator == ';' ? '?' : separator;
        }
        separator = inQuery(attribute) ? '&' : ';';
        uri += std::string(kNames[static_cast<int>(attribute)]) + "=";
        for (const unsigned char c : value) {
            char escape[4];
            std::snprintf(escape, sizeof escape, lowerHex ? "%%%02x" : "%%%02X", c);
            uri += escape;
        }
    }
    return uri;
}

// The stand-in tokens' fields as the URI names them: label, manufacturer, model, serial.
std::string tokenField(size_t device, tveng::UriAttribute attribute) {
    switch (attribute) {
        case tveng::UriAttribute::manufacturer:
            return "Morvik Co.";
        case tveng::UriAttribute::model:
            return "Tavinel ONYX";
        case tveng::UriAttribute::serial:
            return device == 0 ? "0001" : "0002";
        default:
            return device == 0 ? "My Token" : "t";
    }
}

Attributes attributesOf(std::string_view uri) {
    Attributes attributes;
    tveng::parseP11Uri(uri, [&](tveng::UriAttribute attribute, const tv::SecureBytes& value) {
        attributes.emplace_back(attribute, std::string(value.begin(), value.end()));
        return 1;
    });
    return attributes;
}

}  // namespace

// Mutates the URI as its attributes when it reads as one, else as bytes.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    std::minstd_rand random(seed);
    Attributes attributes = attributesOf(std::string_view(reinterpret_cast<char*>(data), size));
    if (attributes.empty() || random() % 3 == 0) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    auto& chosen = attributes[random() % attributes.size()];
    switch (random() % 4) {
        case 0: {  // a value's bytes
            std::string& value = chosen.second;
            const size_t original = value.size();
            value.resize(original + 16);
            value.resize(
                LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(value.data()), original, value.size()));
            break;
        }
        case 1:  // another attribute's name
            chosen.first = static_cast<tveng::UriAttribute>(random() % 8);
            break;
        case 2:  // dropped
            attributes.erase(attributes.begin() + static_cast<long>(&chosen - attributes.data()));
            break;
        default:  // doubled
            attributes.push_back(chosen);
            break;
    }
    // Path attributes must come before the query ones to read back.
    std::stable_partition(attributes.begin(), attributes.end(),
                          [](const auto& a) { return !inQuery(a.first); });
    const std::string uri = uriOf(attributes, random() % 2 == 0);
    if (uri.size() > maxSize) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::memcpy(data, uri.data(), uri.size());
    return uri.size();
}

namespace {

// The name an error of a refused URI shows (the text before ": "), if any, is an attribute's: it
// stands in the URI right before an "=", at its start or after a separator, and holds none.
void checkNamedAttribute(std::string_view uri) {
    const char* detail = nullptr;
    int flags = 0;
    if (ERR_peek_last_error_data(&detail, &flags) == 0 || (flags & ERR_TXT_STRING) == 0 ||
        detail == nullptr || std::string_view(detail).find(": ") == std::string_view::npos) {
        return;  // nothing named
    }
    const std::string_view text(detail);
    const std::string name(text.substr(0, text.find(": ")));
    bool found = false;
    for (size_t at = uri.find(name + "="); at != std::string_view::npos && !found;
         at = uri.find(name + "=", at + 1)) {
        found = at == 7 ||
                (at > 7 && std::string_view(";?&").find(uri[at - 1]) != std::string_view::npos);
    }
    if (!found || name.find_first_of("=;?&") != std::string::npos) {
        std::fprintf(stderr, "a refused URI's error names more than an attribute: %s\n", detail);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    ERR_clear_error();
    std::vector<tveng::Device> found = devices();
    size_t templateBytes = 0;
    Attributes read;
    const int parsed =
        tveng::parseP11Uri(uri, [&](tveng::UriAttribute attribute, const tv::SecureBytes& value) {
            // A decoded value is never longer than its text.
            if (value.size() > size) {
                std::abort();
            }
            read.emplace_back(attribute, std::string(value.begin(), value.end()));
            if (tveng::isTokenAttribute(attribute)) {
                tveng::keepMatchingDevices(found, attribute, value);
            } else if (attribute == tveng::UriAttribute::id ||
                       attribute == tveng::UriAttribute::object) {
                templateBytes += value.size();
            } else if (attribute == tveng::UriAttribute::pin_source) {
                const std::string_view source(reinterpret_cast<const char*>(value.data()),
                                              value.size());
                return source.substr(0, 5) == "file:" ? 1 : 0;
            }
            return 1;
        });
    if (parsed > 1 || found.size() > 2 || templateBytes > size) {
        std::abort();
    }
    if (parsed == 0) {
        checkNamedAttribute(uri);
    }
    if (parsed == 1) {
        std::vector<CK_SLOT_ID> matching;
        for (size_t device = 0; device < 2; ++device) {
            bool match = true;
            for (const auto& [attribute, value] : read) {
                match = match && (!tveng::isTokenAttribute(attribute) ||
                                  tokenField(device, attribute) == value);
            }
            if (match) {
                matching.push_back(device);
            }
        }
        std::vector<CK_SLOT_ID> kept;
        for (const tveng::Device& device : found) {
            kept.push_back(device.slot);
        }
        if (kept != matching) {
            std::fprintf(stderr, "the devices kept are not those the URI names\n");
            std::abort();
        }
    }
    // A URI read whole holds the same values written with every byte escaped.
    if (parsed == 1 &&
        (attributesOf(uriOf(read, false)) != read || attributesOf(uriOf(read, true)) != read)) {
        std::abort();
    }
    return 0;
}
