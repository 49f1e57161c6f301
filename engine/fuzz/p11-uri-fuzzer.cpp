// Fuzzes tvengine's "pkcs11:" URI parser (key URIs of configurations and command lines, and
// "rand_token") as the key loader drives it: token attributes select among devices, id and object
// become template values, pin-source must name a file.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "standalone/devices.h"
#include "standalone/p11_uri.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    std::vector<tveng::Device> found = devices();
    size_t templateBytes = 0;
    const int parsed =
        tveng::parseP11Uri(uri, [&](tveng::UriAttribute attribute, const tv::SecureBytes& value) {
            // A decoded value is never longer than its text.
            if (value.size() > size) {
                std::abort();
            }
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
    return 0;
}
