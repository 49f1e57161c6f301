// QuorvexImpl: the device, PIN and token entries. The entries copy their arguments into the work
// function (PINs into wiping texts); the work functions read the options, make one core call and
// turn its record into the page's value.
#include "QuorvexImpl.h"

#include "DeviceInfoValues.h"
#include "Exception.h"
#include "Hex.h"
#include "WorkFunction.h"
#include "convert.h"
#include "whenAll.h"

#include <boost/throw_exception.hpp>

namespace {

using Device = Pkcs11DeviceBase;

// Copies each id into a page list in the order the core returned them.
FB::VariantList idList(const std::vector<unsigned long>& ids) {
    return FB::VariantList(ids.begin(), ids.end());
}

}  // namespace

// mode starts at 1 and is held in a shared_ptr, because the options conversion may set it from its
// callback after this method has returned. The work function reads mode only once every pending
// conversion has finished. Modes 0 and 1 both list the devices. Mode 2 returns the core's update
// map. Any other mode throws BadParamsException when the work runs, not when the call is made.
QuorvexImpl::Work<FB::variant> QuorvexImpl::enumerateDevices(
    const boost::optional<FB::variant>& options) {
    const auto mode = std::make_shared<int>(1);
    std::vector<FB::Promise<void>> pending;
    if (options) {
        // A map without "mode" leaves the default of 1. For example, {mode: 2} makes the work
        // report the changes instead of the list.
        pending.push_back(FB::convertToMap(*options).then([mode](const FB::VariantMap& map) {
            const auto found = map.find("mode");
            if (found != map.end()) {
                *mode = found->second.convert_cast<int>();
            }
        }));
    }
    FB::Deferred<std::function<FB::variant()>> deferred;
    // self keeps this instance alive until the deferred work runs, even if the page drops it
    // first.
    const std::shared_ptr<QuorvexImpl> self = shared_from_this();
    FB::whenAllPromises(pending).then([self, mode, deferred]() {
        deferred.resolve(std::function<FB::variant()>([self, mode]() -> FB::variant {
            switch (*mode) {
                case 0:
                case 1:
                    return idList(self->core().enumerateDevices());
                case 2: {
                    FB::VariantMap changes;
                    // Each key of the core's update map becomes a page property holding that key's
                    // list of device ids.
                    for (const auto& entry : self->core().updateDevices()) {
                        changes[entry.first] = idList(entry.second);
                    }
                    return changes;
                }
                default:
                    BOOST_THROW_EXCEPTION(BadParamsException());
            }
        }));
    });
    return deferred.promise();
}

// core() is fetched before the switch. So a failed module load is reported before an unknown kind
// is: kind 17 without the module gives the module error, and with the module it gives
// BadParamsException.
FB::variant QuorvexImpl::getDeviceInfo(ulong deviceId, ulong info) {
    QuorvexCore& c = core();
    switch (info) {
        case 0:
            return c.getDeviceInfo<Device::DEVICE_TYPE, int>(deviceId);
        case 1:
            return c.getDeviceInfo<Device::IS_LOGGED_IN, bool>(deviceId);
        case 2:
            // Kinds 2 and 12 read the same PINS record and return different fields of it. Kind 13
            // formats the whole record.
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
            return deviceinfo::formats(c.getDeviceInfo<Device::FORMATS, int>(deviceId));
        case 8:
            return deviceinfo::features(
                c.getDeviceInfo<Device::FEATURES, Device::Features>(deviceId));
        case 9:
            return c.getDeviceInfo<Device::SPEED, unsigned long>(deviceId);
        case 10:
            // Kinds 10 and 11 read the same MECHANISMS record; the two deviceinfo helpers present
            // it differently.
            return deviceinfo::algorithms(
                c.getDeviceInfo<Device::MECHANISMS, Device::Mechanisms>(deviceId));
        case 11:
            return deviceinfo::mechanisms(
                c.getDeviceInfo<Device::MECHANISMS, Device::Mechanisms>(deviceId));
        case 12:
            return c.getDeviceInfo<Device::PINS, Device::Pins>(deviceId).retriesLeft;
        case 13:
            return deviceinfo::pins(c.getDeviceInfo<Device::PINS, Device::Pins>(deviceId));
        case 14:
            return c.getDeviceInfo<Device::FKN_SUPPORTED, bool>(deviceId);
        case 15:
            return c.getDeviceInfo<Device::FREE_MEMORY, unsigned long>(deviceId);
        case 16:
            return c.getDeviceInfo<Device::VENDOR_MODEL_NAME, std::string>(deviceId);
        default:
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

QuorvexImpl::Work<FB::variant> QuorvexImpl::getDeviceInfoAsync(ulong deviceId, ulong info) {
    return work::resolved<FB::variant>(
        [this, deviceId, info]() { return getDeviceInfo(deviceId, info); });
}

// Returns the same value as getDeviceInfo kind 0, without going through the kind switch.
QuorvexImpl::Work<FB::variant> QuorvexImpl::getDeviceTypeAsync(ulong deviceId) {
    return work::resolved<FB::variant>([this, deviceId]() -> FB::variant {
        return core().getDeviceInfo<Device::DEVICE_TYPE, int>(deviceId);
    });
}

QuorvexImpl::Work<std::string> QuorvexImpl::getDeviceLabelAsync(ulong deviceId) {
    return work::resolved<std::string>(
        [this, deviceId]() { return core().getDeviceInfo<Device::LABEL, std::string>(deviceId); });
}

QuorvexImpl::Work<std::string> QuorvexImpl::getDeviceModelAsync(ulong deviceId) {
    return work::resolved<std::string>(
        [this, deviceId]() { return core().getDeviceInfo<Device::MODEL, std::string>(deviceId); });
}

QuorvexImpl::Work<void> QuorvexImpl::loginAsync(ulong deviceId, const std::string& pin) {
    // The PIN is moved into a tv::SecureString before the work function captures it. The plain
    // text exists only inside withPlainText, for the length of the login call.
    const tv::SecureString secret(pin);
    return work::resolved<void>([this, deviceId, secret]() {
        work::withPlainText(secret, [&](const std::string& text) { core().login(deviceId, text); });
    });
}

QuorvexImpl::Work<void> QuorvexImpl::logoutAsync(ulong deviceId) {
    return work::resolved<void>([this, deviceId]() { core().logout(deviceId); });
}

// useAdminPin defaults to false when absent. True sends both PINs to initPin, and false sends them
// to changePin. For example, {useAdminPin: true} with firstPin "1234" calls initPin(deviceId,
// "1234", secondPin).
void QuorvexImpl::changePin(ulong deviceId, const OptString& firstPin, const OptString& secondPin,
                            const FB::VariantMap& options) {
    const bool useAdminPin =
        work::optionOrDefault(options, "useAdminPin", false).convert_cast<bool>();
    // An absent PIN never reaches the token: an empty one would cost a retry. An empty first PIN
    // is no PIN either; the core checks the rest against the token's PIN lengths.
    if (!firstPin || firstPin->empty() || !secondPin) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    if (useAdminPin) {
        core().initPin(deviceId, *firstPin, *secondPin);
    } else {
        core().changePin(deviceId, *firstPin, *secondPin);
    }
}

// The PIN checks and the option read run inside changePin, so bad arguments fail the work, not
// this call.
QuorvexImpl::Work<void> QuorvexImpl::changePinAsync(ulong deviceId, const OptString& oldPin,
                                                    const OptString& newPin,
                                                    const FB::VariantMap& options) {
    return work::resolved<void>([this, deviceId, oldPin, newPin, options]() {
        changePin(deviceId, oldPin, newPin, options);
    });
}

QuorvexImpl::Work<void> QuorvexImpl::savePinAsync(ulong deviceId) {
    return work::resolved<void>([this, deviceId]() { core().savePin(deviceId); });
}

QuorvexImpl::Work<bool> QuorvexImpl::removePinAsync(ulong deviceId) {
    // Passes on the core's result as the page's boolean.
    return work::resolved<bool>([this, deviceId]() { return core().removePin(deviceId); });
}

QuorvexImpl::Work<void> QuorvexImpl::unblockUserPinAsync(ulong deviceId,
                                                         const std::string& adminPin) {
    // The admin PIN gets the same tv::SecureString handling as loginAsync.
    const tv::SecureString secret(adminPin);
    return work::resolved<void>([this, deviceId, secret]() {
        work::withPlainText(
            secret, [&](const std::string& text) { core().unblockUserPin(deviceId, text); });
    });
}

void QuorvexImpl::formatToken(ulong deviceId, const FB::VariantMap& options) {
    // Only the options the page gave go on: an absent or empty PIN makes the core format with the
    // maker's default PIN, never with an empty one.
    // The PINs among the texts are wiped however the call ends.
    struct WipedTexts {
        // Holds only the options the page gave. An options object with just a label produces a map
        // with the single key "label".
        std::map<std::string, std::string> texts;
        ~WipedTexts() {
            for (auto& entry : texts) {
                // Overwrites each value's bytes in place. An empty value has size 0, so nothing is
                // written for it.
                OPENSSL_cleanse(&entry.second[0], entry.second.size());
            }
        }
    } given;
    for (const char* name : {"adminPin", "newUserPin", "label"}) {
        if (const boost::optional<std::string> value = work::textOption(options, name)) {
            given.texts[name] = *value;
        }
    }
    // given is destroyed after this call returns or throws, so the texts are wiped in both cases.
    core().formatToken(deviceId, given.texts);
}

QuorvexImpl::Work<void> QuorvexImpl::formatTokenAsync(ulong deviceId,
                                                      const FB::VariantMap& options) {
    return work::resolved<void>([this, deviceId, options]() { formatToken(deviceId, options); });
}

// A key with no journal data gives the page null instead of two empty hex texts.
FB::variant QuorvexImpl::getJournal(ulong deviceId, const std::string& keyId) {
    const Journal journal = core().journal(deviceId, keyId);
    if (journal.journal.empty()) {
        return FB::variant(FB::FBNull());
    }
    // Both parts go out as hex texts, built over their full byte ranges.
    return FB::VariantMap{
        {"journal", toHex(journal.journal.begin(), journal.journal.end())},
        {"signature", toHex(journal.signature.begin(), journal.signature.end())},
    };
}

QuorvexImpl::Work<FB::variant> QuorvexImpl::getJournalAsync(ulong deviceId,
                                                            const std::string& keyId,
                                                            const FB::VariantMap&) {
    return work::resolved<FB::variant>(
        [this, deviceId, keyId]() { return getJournal(deviceId, keyId); });
}
