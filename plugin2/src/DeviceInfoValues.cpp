/*
 * Turns a device's capability bit sets and flags into the page's lists and maps. Lists are built
 * by picking fixed numbers out of a table and testing each against a mask: numbersIn keeps those
 * sharing a bit, in table order. supportedAndHardware splits one table into a software list of
 * supported numbers and a hardware list drawn from that same list. mechanisms builds its hash,
 * cipher and key exchange entries that way, but splits signing by masks first, so a signature
 * number lands in only one list.
 */
#include "DeviceInfoValues.h"

#include <cstdint>
#include <initializer_list>

namespace deviceinfo {

namespace {

// The numbers of the table that share a bit with the mask, in table order.
FB::VariantList numbersIn(uint32_t mask, std::initializer_list<unsigned long> table) {
    FB::VariantList out;
    // A zero mask gives an empty list. For example, mask 17 with table {1, 16} gives [1, 16], and
    // mask 16 gives [16].
    for (const unsigned long number : table) {
        if ((number & mask) != 0) {
            out.emplace_back(number);
        }
    }
    return out;
}

// "software" lists every supported number; "hardware" those that share a bit with the hardware
// mask as well (48 counts for either of its bits).
FB::VariantMap supportedAndHardware(uint32_t supported, uint32_t hardware,
                                    std::initializer_list<unsigned long> table) {
    // The unsupported check comes before the hardware test, so a hardware bit without its
    // supported bit adds nothing. For example, supported 3 and hardware 6 over {1, 2, 4} give
    // software [1, 2] and hardware [2].
    FB::VariantList software;
    FB::VariantList inHardware;
    for (const unsigned long number : table) {
        if ((number & supported) == 0) {
            continue;
        }
        software.emplace_back(number);
        if ((number & hardware) != 0) {
            inHardware.emplace_back(number);
        }
    }
    return FB::VariantMap{{"software", software}, {"hardware", inHardware}};
}

}  // namespace

FB::VariantList formats(int formats) {
    // The cast keeps the bit pattern, so a negative int is tested only by its bits.
    return numbersIn(static_cast<uint32_t>(formats), {1, 16});
}

FB::VariantList algorithms(const Pkcs11DeviceBase::Mechanisms& mechanisms) {
    // Only the signSupported bits count here; signHardware plays no part in this list.
    return numbersIn(mechanisms.signSupported, {1, 2, 4, 8});
}

FB::VariantMap features(const Pkcs11DeviceBase::Features& features) {
    // pin2 and visualization are constant false, not read from features; bio and smType are cast
    // to unsigned long so the page gets plain numbers.
    return FB::VariantMap{
        {"journal", features.journal},
        {"pin2", false},
        {"visualization", false},
        {"sm", features.sm},
        {"flashDrive", features.flashDrive},
        {"rtc", features.rtc},
        {"bio", static_cast<unsigned long>(features.bio)},
        {"confirmation", features.confirmation},
        {"externalAuth", features.externalAuth},
        {"customPin", features.customPin},
        {"smType", static_cast<unsigned long>(features.smType)},
        {"vendorModelName", features.vendorModelName},
        {"interfaces", numbersIn(features.interfaces, {1, 2, 4, 8, 16, 32, 128})},
    };
}

FB::VariantMap mechanisms(const Pkcs11DeviceBase::Mechanisms& mechanisms) {
    // A signature algorithm is reported once: in hardware when the device computes it itself.
    const std::initializer_list<unsigned long> signTable = {1,    2,    4,    256,   512,  1024,
                                                            2048, 4096, 8192, 16384, 32768};
    // For example, signSupported 259 and signHardware 1 give a hardware mask of 1 and a software
    // mask of 258, so sign reports software [2, 256] and hardware [1].
    const uint32_t signHardware = mechanisms.signSupported & mechanisms.signHardware;
    const uint32_t signSoftware = mechanisms.signSupported & ~mechanisms.signHardware;
    return FB::VariantMap{
        {"hash", supportedAndHardware(mechanisms.hashSupported, mechanisms.hashHardware,
                                      {1, 2, 4, 8, 16, 32, 48, 64})},
        {"sign", FB::VariantMap{{"software", numbersIn(signSoftware, signTable)},
                                {"hardware", numbersIn(signHardware, signTable)}}},
        {"cipher", supportedAndHardware(mechanisms.cipherSupported, mechanisms.cipherHardware,
                                        {4, 8, 16, 32})},
        {"keyExchange", supportedAndHardware(mechanisms.keyExchangeSupported,
                                             mechanisms.keyExchangeHardware, {1, 2, 4})},
    };
}

FB::VariantMap pins(const Pkcs11DeviceBase::Pins& pins) {
    // The PIN flags and retry count are copied under the Pins field names.
    return FB::VariantMap{
        {"isPinCached", pins.isPinCached},
        {"isPinDefault", pins.isPinDefault},
        {"isAdminPinDefault", pins.isAdminPinDefault},
        {"canUserChangeUserPin", pins.canUserChangeUserPin},
        {"canAdminChangeUserPin", pins.canAdminChangeUserPin},
        {"retriesLeft", pins.retriesLeft},
    };
}

}  // namespace deviceinfo
