// plugin1::QuorvexImpl: the core it runs on, and the device, login and PIN members.
#include "plugin1/QuorvexImpl.h"

#include "plugin1/DeviceInfoObjects.h"

#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "fb1/convert.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <map>

namespace plugin1 {

namespace {

using Device = Pkcs11DeviceBase;

// enumerateDevices' modes (the page's ENUMERATE_DEVICES_ constants).
constexpr unsigned long kModeUndefined = 0;
constexpr unsigned long kModeList = 1;
// Mode 2 reports device changes through the core's updateDevices instead of the current list.
constexpr unsigned long kModeEvents = 2;

// Copies the ids in the core's order; an empty vector gives an empty list.
FB::VariantList idList(const std::vector<unsigned long>& ids) {
    return FB::VariantList(ids.begin(), ids.end());
}

}  // namespace

// Without a crypto context no core is built. The object still constructs, and every member then
// fails in core().
QuorvexImpl::QuorvexImpl(Crypto* crypto) {
    if (crypto != nullptr) {
        m_core.emplace(crypto);
    }
}

QuorvexCore& QuorvexImpl::core() {
    if (!m_core) {
        BOOST_THROW_EXCEPTION(InternalErrorException()
                              << tag_comment("the process has no crypto context"));
    }
    return *m_core;
}

// No options, or options without "mode", means list mode. Options that are not a map, or a mode
// that is not a number, make the conversion throw before the core is touched.
FB::variant QuorvexImpl::enumerateDevices(const boost::optional<FB::variant>& options) {
    unsigned long mode = kModeList;
    if (options) {
        const auto map = FB1::convert_cast<FB::VariantMap>(*options);
        const auto entry = map.find("mode");
        if (entry != map.end()) {
            mode = FB1::convert_cast<unsigned long>(entry->second);
        }
    }
    if (mode == kModeUndefined || mode == kModeList) {
        // Modes 0 and 1 both return a plain array of device ids.
        return idList(core().enumerateDevices());
    }
    // Any mode other than 0, 1 or 2 is refused.
    if (mode != kModeEvents) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong enumeration mode"));
    }
    FB::VariantMap events;
    // Each event name from updateDevices becomes one key of the returned object, holding that
    // event's ids.
    for (const auto& [name, ids] : core().updateDevices()) {
        events[name] = idList(ids);
    }
    return events;
}

// Maps the page's info type number to one device field. Types 2, 12 and 13 all read the PINS
// record, and types 10 and 11 both read MECHANISMS, differing only in how the record is shaped.
FB::variant QuorvexImpl::getDeviceInfo(ulong deviceId, ulong infoType) {
    QuorvexCore& c = core();
    switch (infoType) {
        case 0:
            return c.getDeviceInfo<Device::DEVICE_TYPE, int>(deviceId);
        case 1:
            return c.getDeviceInfo<Device::IS_LOGGED_IN, bool>(deviceId);
        case 2:
            return c.getDeviceInfo<Device::PINS, Device::Pins>(deviceId).isPinCached;
        case 3:
            return c.getDeviceInfo<Device::LABEL, std::string>(deviceId);
        case 4:
            return c.getDeviceInfo<Device::MODEL, std::string>(deviceId);
        case 5:
            return c.getDeviceInfo<Device::SERIAL, std::string>(deviceId);
        case 6:
            return c.getDeviceInfo<Device::READER, std::string>(deviceId);
        case 7:
            // Only bits 1 and 16 of the mask are reported; for example, formats 17 gives [1, 16]
            // and formats 2 gives [].
            return formatsList(c.getDeviceInfo<Device::FORMATS, int>(deviceId));
        case 8:
            return featuresObject(c.getDeviceInfo<Device::FEATURES, Device::Features>(deviceId));
        case 9:
            return c.getDeviceInfo<Device::SPEED, unsigned long>(deviceId);
        case 10:
            // Type 10 keeps only signature bits 1, 2, 4 and 8 of the supported mask. Type 11
            // builds the software and hardware split for every mechanism kind.
            return algorithmsList(
                c.getDeviceInfo<Device::MECHANISMS, Device::Mechanisms>(deviceId));
        case 11:
            return mechanismsObject(
                c.getDeviceInfo<Device::MECHANISMS, Device::Mechanisms>(deviceId));
        case 12:
            return c.getDeviceInfo<Device::PINS, Device::Pins>(deviceId).retriesLeft;
        case 13:
            return pinsObject(c.getDeviceInfo<Device::PINS, Device::Pins>(deviceId));
        case 14:
            return c.getDeviceInfo<Device::FKN_SUPPORTED, bool>(deviceId);
        case 15:
            return c.getDeviceInfo<Device::FREE_MEMORY, unsigned long>(deviceId);
        case 16:
            return c.getDeviceInfo<Device::VENDOR_MODEL_NAME, std::string>(deviceId);
        // Any type above 16 is refused with BadParamsException.
        default:
            BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong device information"));
    }
}

std::string QuorvexImpl::getDeviceLabel(ulong deviceId) {
    return core().getDeviceInfo<Device::LABEL, std::string>(deviceId);
}

std::string QuorvexImpl::getDeviceModel(ulong deviceId) {
    return core().getDeviceInfo<Device::MODEL, std::string>(deviceId);
}

FB::variant QuorvexImpl::getDeviceType(ulong deviceId) {
    return core().getDeviceInfo<Device::DEVICE_TYPE, int>(deviceId);
}

// The options map is accepted but not read. An empty journal returns null, and its signature is
// then not looked at.
FB::variant QuorvexImpl::getJournal(ulong deviceId, const std::string& keyId,
                                    const FB::VariantMap&) {
    const Journal journal = core().journal(deviceId, keyId);
    if (journal.journal.empty()) {
        return FB::FBNull();
    }
    // Both parts are returned as hex text of their bytes.
    return FB::VariantMap{
        {"journal", toHex(journal.journal.begin(), journal.journal.end())},
        {"signature", toHex(journal.signature.begin(), journal.signature.end())},
    };
}

void QuorvexImpl::login(ulong deviceId, const std::string& pin) {
    core().login(deviceId, pin);
}

void QuorvexImpl::logout(ulong deviceId) {
    core().logout(deviceId);
}

void QuorvexImpl::changePin(ulong deviceId, const OptString& firstPin, const OptString& secondPin,
                            const FB::VariantMap& options) {
    // An absent useAdminPin means a change by the user. When present it must convert to bool, and
    // that conversion runs before the PINs are checked.
    bool useAdminPin = false;
    const auto entry = options.find("useAdminPin");
    if (entry != options.end()) {
        useAdminPin = FB1::convert_cast<bool>(entry->second);
    }
    // An empty first PIN is no PIN: it would cost the token a retry. The core checks the rest
    // against the token's PIN lengths.
    if (!firstPin || firstPin->empty() || !secondPin) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Both PINs are needed"));
    }
    // With useAdminPin set, the same two PINs go to initPin instead of changePin.
    if (useAdminPin) {
        core().initPin(deviceId, *firstPin, *secondPin);
    } else {
        core().changePin(deviceId, *firstPin, *secondPin);
    }
}

void QuorvexImpl::unblockUserPin(ulong deviceId, const std::string& adminPin) {
    core().unblockUserPin(deviceId, adminPin);
}

void QuorvexImpl::savePin(ulong deviceId) {
    core().savePin(deviceId);
}

bool QuorvexImpl::removePin(ulong deviceId) {
    return core().removePin(deviceId);
}

void QuorvexImpl::formatToken(ulong deviceId, const FB::VariantMap& options) {
    // Only these three keys are read, each converted to text. Missing keys are left out of the map
    // rather than sent empty, and any other key is ignored.
    std::map<std::string, std::string> texts;
    for (const char* name : {"adminPin", "newUserPin", "label"}) {
        const auto entry = options.find(name);
        if (entry != options.end()) {
            texts[name] = FB1::convert_cast<std::string>(entry->second);
        }
    }
    core().formatToken(deviceId, texts);
}

}  // namespace plugin1
