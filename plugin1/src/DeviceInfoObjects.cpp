#include "plugin1/DeviceInfoObjects.h"

#include <cstdint>
#include <initializer_list>

namespace plugin1 {

namespace {

bool sharesBit(uint32_t mask, int candidate) {
    return (mask & static_cast<uint32_t>(candidate)) != 0;
}

// The candidates that share at least one bit with the mask, in the candidates' order. A value
// such as SHA-384's 48 is not a single bit, so it counts wherever 16 or 32 does.
FB::VariantList sharingBits(uint32_t mask, std::initializer_list<int> candidates) {
    FB::VariantList out;
    for (const int candidate : candidates) {
        if (sharesBit(mask, candidate)) {
            out.push_back(candidate);
        }
    }
    return out;
}

// The supported candidates split by the hardware mask: with `overlap` software lists every
// supported one, without it only those not done in hardware.
FB::VariantMap softwareAndHardware(uint32_t supported, uint32_t hardware,
                                   std::initializer_list<int> candidates, bool overlap) {
    FB::VariantList software;
    FB::VariantList onToken;
    for (const int candidate : candidates) {
        if (!sharesBit(supported, candidate)) {
            continue;
        }
        const bool inHardware = sharesBit(hardware, candidate);
        if (inHardware) {
            onToken.push_back(candidate);
        }
        if (overlap || !inHardware) {
            software.push_back(candidate);
        }
    }
    return FB::VariantMap{{"software", software}, {"hardware", onToken}};
}

}  // namespace

FB::VariantList formatsList(int formats) {
    return sharingBits(static_cast<uint32_t>(formats), {1, 16});
}

FB::VariantMap featuresObject(const Pkcs11DeviceBase::Features& features) {
    return FB::VariantMap{
        {"journal", features.journal},
        {"sm", features.sm},
        {"flashDrive", features.flashDrive},
        {"rtc", features.rtc},
        {"confirmation", features.confirmation},
        {"externalAuth", features.externalAuth},
        {"customPin", features.customPin},
        {"vendorModelName", features.vendorModelName},
        {"pin2", false},
        {"visualization", false},
        {"bio", static_cast<unsigned long>(features.bio)},
        {"smType", static_cast<unsigned long>(features.smType)},
        {"interfaces", sharingBits(features.interfaces, {1, 2, 4, 8, 16, 32, 128})},
    };
}

FB::VariantList algorithmsList(const Pkcs11DeviceBase::Mechanisms& mechanisms) {
    return sharingBits(mechanisms.signSupported, {1, 2, 4, 8});
}

FB::VariantMap mechanismsObject(const Pkcs11DeviceBase::Mechanisms& m) {
    const std::initializer_list<int> hashes = {1, 2, 4, 8, 16, 32, 48, 64};
    const std::initializer_list<int> signatures = {1,    2,    4,    256,   512,  1024,
                                                   2048, 4096, 8192, 16384, 32768};
    const std::initializer_list<int> ciphers = {4, 8, 16, 32};
    const std::initializer_list<int> exchanges = {1, 2, 4};

    // A signature algorithm is either done on the token or in software, never both.
    return FB::VariantMap{
        {"hash", softwareAndHardware(m.hashSupported, m.hashHardware, hashes, true)},
        {"sign", softwareAndHardware(m.signSupported, m.signHardware, signatures, false)},
        {"cipher", softwareAndHardware(m.cipherSupported, m.cipherHardware, ciphers, true)},
        {"keyExchange",
         softwareAndHardware(m.keyExchangeSupported, m.keyExchangeHardware, exchanges, true)},
    };
}

FB::VariantMap pinsObject(const Pkcs11DeviceBase::Pins& pins) {
    return FB::VariantMap{
        {"isPinCached", pins.isPinCached},
        {"isPinDefault", pins.isPinDefault},
        {"isAdminPinDefault", pins.isAdminPinDefault},
        {"canUserChangeUserPin", pins.canUserChangeUserPin},
        {"canAdminChangeUserPin", pins.canAdminChangeUserPin},
        {"retriesLeft", pins.retriesLeft},
    };
}

}  // namespace plugin1
