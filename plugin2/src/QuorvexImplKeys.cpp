// QuorvexImpl: the key-pair entries. generateKeyPair reads and checks its options on the calling
// thread and waits for the usage-period object; the others are simple entries.
#include "QuorvexImpl.h"

#include "Exception.h"
#include "Hex.h"
#include "StagedReaders.h"
#include "WorkFunction.h"
#include "convert.h"
#include "whenAll.h"

#include <boost/throw_exception.hpp>

namespace {

using Device = Pkcs11DeviceBase;

// The maker's addresses the console warnings send users and developers to.
constexpr const char* kSupportAddress = "support@morvik.example";
constexpr const char* kKeyPairDocumentation =
    "https://docs.morvik.example/tavinel-plugin/generateKeyPair";

// refused selects between two wordings. True means the device refused a keySpec; false means the
// page passed no keySpec. Both build one console sentence around the quoted option name.
std::string keySpecWarning(bool refused) {
    const std::string keySpec = "\"keySpec\"";
    return std::string(refused ? "Tavinel Plugin: generateKeyPair() function has been called with "
                                 "an option "
                               : "Tavinel Plugin: generateKeyPair() function has been called "
                                 "without passing option ") +
           keySpec +
           (refused ? " value that is not supported by your Tavinel device. If you are a user, "
                      "please report the error to "
                    : ". If you are a user, please report the error to ") +
           kSupportAddress + ". If you are a developer, please refer to " + kKeyPairDocumentation +
           " for " + keySpec + " values specification.";
}

// 0 or 1 as false or true; BadParamsException otherwise.
bool zeroOrOne(const FB::variant& value) {
    // For example, 1 gives true, 0 gives false, and 2 throws BadParamsException.
    const int number = value.convert_cast<int>();
    if (number != 0 && number != 1) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    return number == 1;
}

}  // namespace

QuorvexImpl::Work<std::string> QuorvexImpl::generateKeyPair(ulong deviceId, OptString paramSet,
                                                            const std::string& marker,
                                                            const FB::VariantMap& options) {
    // Options with names not handled below are ignored. Only needPin and needConfirm are refused
    // outright.
    QuorvexCore::Options flags;
    QuorvexCore::Bytes keyId;
    // These are the defaults used when the page gives no publicKeyAlgorithm or signatureSize.
    Device::PublicKeyAlgorithm algorithm = Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
    boost::optional<int> signatureSize;
    const auto period = std::make_shared<PrivateKeyBase::KeyUsagePeriod>();
    std::vector<FB::Promise<void>> pending;
    try {
        for (const auto& [name, value] : options) {
            if (name == "id") {
                keyId = fromHex<QuorvexCore::Bytes>(value.convert_cast<std::string>());
            } else if (name == "publicKeyAlgorithm") {
                const int number = value.convert_cast<int>();
                // Only these four algorithm numbers are accepted, and they are cast straight to
                // Device::PublicKeyAlgorithm.
                if (number != 1 && number != 2 && number != 4 && number != 8) {
                    BOOST_THROW_EXCEPTION(BadParamsException());
                }
                algorithm = static_cast<Device::PublicKeyAlgorithm>(number);
            } else if (name == "keyType") {
                flags["journal"] = zeroOrOne(value);
            } else if (name == "signatureSize") {
                signatureSize = value.convert_cast<int>();
            } else if (name == "privateKeyUsagePeriod") {
                // A null period is skipped, so period stays default-constructed.
                if (value.is_null()) {
                    continue;
                }
                pending.push_back(FB::convertToMap(value).then([period](const FB::VariantMap& map) {
                    work::readKeyUsagePeriod(map, *period);
                }));
            } else if (name == "keySpec") {
                flags["isExchange"] = zeroOrOne(value);
            } else if (name == "needPin" || name == "needConfirm") {
                BOOST_THROW_EXCEPTION(BadParamsException());
            }
        }
    } catch (const Exception&) {
        throw;
    } catch (const std::exception& e) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment(e.what()));
    }
    if (!signatureSize) {
        // For example, RSA without signatureSize gives 2048, GOST3410_2012_512 gives 1024, and any
        // other algorithm gives 512.
        signatureSize = algorithm == Device::PUBLIC_KEY_ALGORITHM_RSA                 ? 2048
                        : algorithm == Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512 ? 1024
                                                                                      : 512;
    }
    // A paramSet passed as an argument is kept even for RSA. Without one, RSA gets none, and the
    // other algorithms take the "paramset" option or else "A".
    if (!paramSet && algorithm != Device::PUBLIC_KEY_ALGORITHM_RSA) {
        paramSet = work::textOption(options, "paramset").value_or("A");
    }
    // Decides below whether a console warning is written.
    const bool keySpecGiven = options.count("keySpec") != 0;

    FB::Deferred<std::function<std::string()>> deferred;
    const std::shared_ptr<QuorvexImpl> self = shared_from_this();
    const int size = *signatureSize;
    FB::whenAllPromises(pending).then([=]() {
        // The period is copied only after every pending conversion has finished, so the work sees
        // the final values.
        const PrivateKeyBase::KeyUsagePeriod usage = *period;
        deferred.resolve(std::function<std::string()>([=]() {
            const auto generate = [&]() {
                return self->core().generateKeyPair(deviceId, paramSet, marker, keyId, algorithm,
                                                    size, flags, usage);
            };
            // With a keySpec given, no warning is written, whether generation succeeds or fails.
            if (keySpecGiven) {
                return generate();
            }
            std::string made;
            try {
                made = generate();
            } catch (const KeySpecValueNotSupportedByDeviceException&) {
                self->warn(keySpecWarning(true));
                throw;
            }
            // The key was made with the core's default keySpec; the warning tells the page it
            // passed none.
            self->warn(keySpecWarning(false));
            return made;
        }));
    });
    return deferred.promise();
}

QuorvexImpl::Work<FB::StringList> QuorvexImpl::enumerateKeysAsync(ulong deviceId,
                                                                  const std::string& marker) {
    return work::resolved<FB::StringList>(
        [this, deviceId, marker]() { return core().enumerateKeys(deviceId, marker); });
}

// Kinds 1 to 3 are accepted. Unlike getDeviceInfo, core() is called only inside each case, so an
// unknown kind throws BadParamsException before the module is checked.
FB::variant QuorvexImpl::getKeyInfo(ulong deviceId, const std::string& keyId, ulong info) {
    switch (info) {
        case 1:
            return static_cast<unsigned long>(
                core().getKeyInfo<PrivateKeyBase::ALGORITHM, Device::PublicKeyAlgorithm>(deviceId,
                                                                                         keyId));
        case 2:
            return static_cast<unsigned long>(
                core().getKeyInfo<PrivateKeyBase::SPEC, Device::KeySpec>(deviceId, keyId));
        case 3: {
            const PrivateKeyBase::KeyUsagePeriod period =
                core().getKeyInfo<PrivateKeyBase::USAGE_PERIOD, PrivateKeyBase::KeyUsagePeriod>(
                    deviceId, keyId);
            FB::VariantMap out;
            // Each side of the period is added only if set, as a double. A key with neither side
            // gives an empty object.
            if (period.start) {
                out["notBefore"] = static_cast<double>(*period.start);
            }
            if (period.end) {
                out["notAfter"] = static_cast<double>(*period.end);
            }
            return out;
        }
        default:
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

QuorvexImpl::Work<FB::variant> QuorvexImpl::getKeyInfoAsync(ulong deviceId,
                                                            const std::string& keyId, ulong info) {
    return work::resolved<FB::variant>(
        [this, deviceId, keyId, info]() { return getKeyInfo(deviceId, keyId, info); });
}

QuorvexImpl::Work<std::string> QuorvexImpl::getKeyLabelAsync(ulong deviceId,
                                                             const std::string& keyId) {
    return work::resolved<std::string>(
        [this, deviceId, keyId]() { return core().getKeyLabel(deviceId, keyId); });
}

QuorvexImpl::Work<void> QuorvexImpl::setKeyLabelAsync(ulong deviceId, const std::string& keyId,
                                                      const std::string& label) {
    return work::resolved<void>(
        [this, deviceId, keyId, label]() { core().setKeyLabel(deviceId, keyId, label); });
}

QuorvexImpl::Work<std::string> QuorvexImpl::getPublicKeyValueAsync(ulong deviceId,
                                                                   const std::string& keyId,
                                                                   const FB::VariantMap&) {
    // The page's options are not read: the value is the same whatever it passes.
    return work::resolved<std::string>([this, deviceId, keyId]() {
        // An empty Options object is passed whatever the page sent.
        return core().getPublicKeyValue(deviceId, keyId, QuorvexCore::Options());
    });
}

QuorvexImpl::Work<void> QuorvexImpl::deleteKeyPairAsync(ulong deviceId, const std::string& keyId) {
    return work::resolved<void>(
        [this, deviceId, keyId]() { core().deleteKeyPair(deviceId, keyId); });
}

QuorvexImpl::Work<std::string> QuorvexImpl::getKeyByCertificateAsync(
    ulong deviceId, const std::string& certHandle) {
    return work::resolved<std::string>([this, deviceId, certHandle]() {
        // Returns whatever key reference the core finds for that certificate handle.
        return core().getKeyByCertificate(deviceId, certHandle);
    });
}
