// Pkcs11Device: what the page may ask about a token: names, type, formats, features, PIN state,
// speed class, memory, mechanisms and hardware key agreement. Nothing here changes the token.
#include "Pkcs11Device.h"

#include <openssl/err.h>

#include <boost/throw_exception.hpp>

#include <cctype>
#include <cstring>

#include "Exception.h"
#include "Libp11Wrapper.h"
#include "err.h"

namespace {

// Extended token information flags.
constexpr uint32_t kFlagAdminChangesUserPin = 0x1;
constexpr uint32_t kFlagUserChangesUserPin = 0x2;
constexpr uint32_t kFlagAdminPinNotDefault = 0x4;
// A PIN counts as default while its not-default bit is clear.
constexpr uint32_t kFlagUserPinNotDefault = 0x8;
constexpr uint32_t kFlagFkn = 0x10;
constexpr uint32_t kFlagFlashDrive = 0x80;
constexpr uint32_t kFlagConfirmation = 0x200;
constexpr uint32_t kFlagJournal = 0x400;

// Token revision from which features() reports a vendor model name as available.
constexpr uint32_t kVendorModelNameRevision = 32;
// Mask applied to the hardware interfaces field. Only bit 0x40 of the low byte is cleared, and
// nothing above the low byte passes.
constexpr uint32_t kInterfacesMask = 0xBF;

// Algorithms the plug-in computes in software whatever the token offers.
constexpr uint32_t kSoftwareCiphers = 0x1C;
// These are OR'ed into the supported masks only, never into the hardware masks.
constexpr uint32_t kSoftwareHashes = 0x78;

// Mechanisms of GOST key agreement: the standard one and the maker's two.
constexpr CK_MECHANISM_TYPE kVkoMechanisms[] = {CKM_GOSTR3410_DERIVE, 0xD4321007UL, 0xD4321038UL};
// Result of the mechanism-info call that isGostVkoSupported takes as the mechanism being absent,
// not as a failure.
constexpr int kMechanismInvalid = 0x70;
constexpr int kReasonSessionHandleInvalid = 0xB3;  // CKR_SESSION_HANDLE_INVALID as a reason

// smMode 1, 2 and 3 map to 0, 1 and 2, and 255 maps to 3. Every other value, 0 included, gives 4.
uint32_t smType(uint32_t smMode) {
    switch (smMode) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        case 255:
            return 3;
        default:
            return 4;
    }
}

}  // namespace

// Reads the extended info by slot, then compares its serial with the one recorded for this device.
// The serial field need not be terminated, so strnlen bounds it. A different serial or a stale
// device throws anotherToken(); most other queries rely on this check.
PKCS11_token_info_ex_st Pkcs11Device::tokenInfoEx() const {
    PKCS11_token_info_ex_st info{};
    if (libp11()->PKCS11_get_token_info_ex(m_slot, &info) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    const std::string serial(info.serialNumber,
                             strnlen(info.serialNumber, sizeof info.serialNumber));
    // A stale device has no session on its token even while the slot holds it.
    if (serial != m_token.serial || m_stale) {
        BOOST_THROW_EXCEPTION(anotherToken());
    }
    return info;
}

// Packs the library's error code with the session-handle-invalid reason, so a swapped or stale
// token is reported like a lost session.
OpensslException Pkcs11Device::anotherToken() {
    return OpensslException(ERR_PACK(ERR_libp11_lib(), 0, kReasonSessionHandleInvalid));
}

void Pkcs11Device::checkToken() const {
    // The info is discarded; only the throw for another or stale token matters.
    tokenInfoEx();
}

PKCS11_hw_feature_info Pkcs11Device::hardwareFeatures() const {
    // Hardware features are read by slot but need the device's session first.
    requireSession();
    PKCS11_hw_feature_info info{};
    if (libp11()->PKCS11_get_hw_feature_info(m_slot, &info) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return info;
}

std::string Pkcs11Device::label() const {
    checkToken();
    return m_token.label;
}

std::string Pkcs11Device::model() const {
    checkToken();
    return m_token.model;
}

std::string Pkcs11Device::readerName() const {
    // Read straight from the slot without a token check; a slot without a description gives an
    // empty string.
    return m_slot->description != nullptr ? m_slot->description : std::string();
}

std::string Pkcs11Device::vendorModelName() const {
    const PKCS11_hw_feature_info info = hardwareFeatures();
    const char* const text = info.vendorModelName;
    return std::string(text, strnlen(text, sizeof info.vendorModelName));
}

// Exact, case-sensitive model names map to 1, 4 or 2. Any other model, an empty one included,
// gives 0.
int Pkcs11Device::deviceType() const {
    const std::string name = model();
    if (name == "Tavinel ONYX") {
        return 1;
    }
    if (name == "Tavinel ONYX SC") {
        return 4;
    }
    if (name == "Tavinel Lumen") {
        return 2;
    }
    return 0;
}

int Pkcs11Device::formats() const {
    std::string reader = readerName();
    // Upper-casing makes the comparison below case-insensitive: one reader name gives 17, and
    // every other name gives 1.
    for (char& c : reader) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return reader == "SAFETECH SAFETOUCH" ? 17 : 1;
}

// Combines the flag word of the extended info with the hardware features, so the token is checked
// and a session is needed; rtc is always false.
Pkcs11DeviceBase::Features Pkcs11Device::features() const {
    const PKCS11_token_info_ex_st info = tokenInfoEx();
    const PKCS11_hw_feature_info hardware = hardwareFeatures();
    Features result;
    result.journal = (info.flags & kFlagJournal) != 0;
    result.sm = hardware.sm != 0;
    result.flashDrive = (info.flags & kFlagFlashDrive) != 0;
    result.rtc = false;
    result.confirmation = (info.flags & kFlagConfirmation) != 0;
    result.externalAuth = hardware.externalAuth != 0;
    result.customPin = hardware.customPin != 0;
    result.interfaces = hardware.interfaces & kInterfacesMask;
    result.bio = hardware.bio != 0 ? 1 : 0;
    result.smType = smType(hardware.smMode);
    // For example, revision 31 reports no vendor model name and revision 32 reports one.
    result.vendorModelName = info.revision >= kVendorModelNameRevision;
    return result;
}

Pkcs11DeviceBase::Pins Pkcs11Device::pins() const {
    const PKCS11_token_info_ex_st info = tokenInfoEx();
    Pins result;
    // Whether the cache holds the token's PIN, whoever saved it, not how this device logged in.
    result.isPinCached = cachedPin(m_token.serial).has_value();
    // For example, flags 0x8 set gives isPinDefault false, and flags 0 gives true for both PINs.
    result.isPinDefault = (info.flags & kFlagUserPinNotDefault) == 0;
    result.isAdminPinDefault = (info.flags & kFlagAdminPinNotDefault) == 0;
    result.canUserChangeUserPin = (info.flags & kFlagUserChangesUserPin) != 0;
    result.canAdminChangeUserPin = (info.flags & kFlagAdminChangesUserPin) != 0;
    result.retriesLeft = info.userRetriesLeft;
    return result;
}

bool Pkcs11Device::fkn() const {
    const PKCS11_token_info_ex_st info = tokenInfoEx();
    const PKCS11_hw_feature_info hardware = hardwareFeatures();
    // True when either the extended info flag or the hardware feature reports it.
    return (info.flags & kFlagFkn) != 0 || hardware.fkn != 0;
}

// Checks run in this order. Hardware majors 54, 60 and 138 give 1. Then the flash-drive flag gives
// 4 below revision 24 and 5 otherwise. Then types other than 1, 9 and 105 give 0. Finally majors
// 59 and 65 give 5 only at revision 30, 67 gives 5 at revision 31 or 32, and anything else gives
// 3. Example: type 9, major 67, revision 32 gives 5.
unsigned long Pkcs11Device::speed() const {
    const PKCS11_token_info_ex_st info = tokenInfoEx();
    const uint32_t hardwareMajor = info.hardwareMajor;
    const uint32_t revision = info.revision;
    if (hardwareMajor == 54 || hardwareMajor == 60 || hardwareMajor == 138) {
        return 1;
    }
    if ((info.flags & kFlagFlashDrive) != 0) {
        return revision < 24 ? 4 : 5;
    }
    if (info.type != 1 && info.type != 9 && info.type != 105) {
        return 0;
    }
    if (hardwareMajor == 59 || hardwareMajor == 65) {
        return revision == 30 ? 5 : 3;
    }
    if (hardwareMajor == 67) {
        return revision == 31 || revision == 32 ? 5 : 3;
    }
    return 3;
}

unsigned long Pkcs11Device::freeMemory() const {
    return tokenInfoEx().freeMemory;
}

// Read by slot: what was read is this device's token's when the slot still holds it afterwards.
Pkcs11DeviceBase::Mechanisms Pkcs11Device::mechanisms() const {
    checkToken();
    PKCS11_mechanisms_st list{};
    if (libp11()->PKCS11_get_mechanisms(m_slot, &list) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // If the slot no longer holds this device's token, the list just read is thrown away with an
    // error.
    checkToken();
    Mechanisms result;
    result.cipherSupported = list.cipherSupported | kSoftwareCiphers;
    result.cipherHardware = list.cipherHardware;
    result.hashSupported = list.hashSupported | kSoftwareHashes;
    result.hashHardware = list.hashHardware;
    result.signSupported = list.signSupported;
    result.signHardware = list.signHardware;
    result.keyExchangeSupported = list.keyExchangeSupported;
    result.keyExchangeHardware = list.keyExchangeHardware;
    return result;
}

bool Pkcs11Device::isGostVkoSupported() const {
    checkToken();
    for (const CK_MECHANISM_TYPE mechanism : kVkoMechanisms) {
        PKCS11_mechanism_info_st info{};
        const int result = libp11()->PKCS11_get_mechanism_info(m_slot, mechanism, &info);
        if (result == kMechanismInvalid) {
            ERR_clear_error();
            continue;
        }
        if (result != 0) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        // The first mechanism the token runs in hardware answers true. A mechanism it only
        // emulates is passed over, and if none is in hardware the answer is false.
        if ((info.flags & CKF_HW) != 0) {
            return true;
        }
    }
    return false;
}
