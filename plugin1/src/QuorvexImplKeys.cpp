// plugin1::QuorvexImpl: the key members; generateKeyPair reads its options object into the
// core's arguments, getKeyInfo picks the core operation by its selector.
#include "plugin1/QuorvexImpl.h"

#include "Exception.h"
#include "Hex.h"
#include "fb1/convert.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <cstdint>
#include <exception>
#include <functional>

namespace plugin1 {

namespace {

using Algorithm = Pkcs11DeviceBase::PublicKeyAlgorithm;

// getKeyInfo's selectors (the page's KEY_INFO_ constants).
constexpr unsigned long kKeyInfoAlgorithm = 1;
// Selector 1 is kKeyInfoAlgorithm. Any number other than these three is refused by getKeyInfo.
constexpr unsigned long kKeyInfoSpec = 2;
constexpr unsigned long kKeyInfoUsagePeriod = 3;

// A 0/1 option as a flag; any other number is refused.
bool zeroOrOne(const FB::variant& value) {
    // Converts to a 32-bit unsigned number, and anything above 1 is refused. For example, 1 gives
    // true, 0 gives false and 2 throws bad parameters.
    const auto number = FB1::convert_cast<uint32_t>(value);
    if (number > 1) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    return number == 1;
}

// Accepts only the four algorithms listed and casts the number back to the enum. Any other number
// is refused.
Algorithm keyAlgorithm(const FB::variant& value) {
    const auto number = FB1::convert_cast<uint32_t>(value);
    switch (number) {
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001:
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA:
            return static_cast<Algorithm>(number);
        default:
            BOOST_THROW_EXCEPTION(BadParamsException()
                                  << tag_comment("Wrong public key algorithm"));
    }
}

// Gives the signature size used when the page gives no "signatureSize": 512 for both
// 256-bit-family GOST keys, 1024 for GOST 2012-512 and 2048 for RSA.
int defaultSignatureSize(Algorithm algorithm) {
    switch (algorithm) {
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001:
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
            return 512;
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
            return 1024;
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA:
            return 2048;
        default:
            BOOST_THROW_EXCEPTION(BadParamsException()
                                  << tag_comment("Wrong public key algorithm"));
    }
}

// Runs the reading of one option: the core's own failures pass, a value of the wrong kind
// becomes bad parameters carrying the conversion's text.
void readOption(const std::function<void()>& read) {
    // The Exception clause comes first, so the core's own exceptions leave unchanged. Only other
    // std::exception throws, such as failed conversions, are turned into bad parameters carrying
    // their text.
    try {
        read();
    } catch (const Exception&) {
        throw;
    } catch (const std::exception& e) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment(e.what()));
    }
}

// The arguments of key-pair generation as the options leave them.
struct KeyGenArguments {
    QuorvexCore::Bytes id;
    // When the page gives no "publicKeyAlgorithm", this algorithm is used and also picks the
    // default signature size.
    Algorithm algorithm = Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
    // Left empty unless the page gives "signatureSize". generateKeyPair then falls back to
    // defaultSignatureSize.
    boost::optional<int> signatureSize;
    QuorvexCore::Options flags;
    // start and end stay unset unless the page gives them, so the core sees only the bounds that
    // were named.
    PrivateKeyBase::KeyUsagePeriod period;
};

// Handles one option name. "keySpec" becomes the isExchange flag and "keyType" becomes the journal
// flag, both through zeroOrOne. "needConfirm" and "needPin" are refused whatever their value.
void readKeyGenOption(const std::string& name, const FB::variant& value, KeyGenArguments& out) {
    if (name == "id") {
        out.id = fromHex<QuorvexCore::Bytes>(FB1::convert_cast<std::string>(value));
    } else if (name == "keySpec") {
        out.flags["isExchange"] = zeroOrOne(value);
    } else if (name == "keyType") {
        out.flags["journal"] = zeroOrOne(value);
    } else if (name == "needConfirm" || name == "needPin") {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment(name + " is not supported"));
    } else if (name == "privateKeyUsagePeriod") {
        // A null period is skipped, so both bounds stay unset.
        if (value.is_null()) {
            return;
        }
        const auto period = FB1::convert_cast<FB::VariantMap>(value);
        const auto notBefore = period.find("notBefore");
        if (notBefore != period.end()) {
            out.period.start = FB1::convert_cast<long long>(notBefore->second);
        }
        const auto notAfter = period.find("notAfter");
        if (notAfter != period.end()) {
            out.period.end = FB1::convert_cast<long long>(notAfter->second);
        }
    } else if (name == "publicKeyAlgorithm") {
        out.algorithm = keyAlgorithm(value);
    } else if (name == "signatureSize") {
        out.signatureSize = FB1::convert_cast<int>(value);
    }
    // "isExchange", "journal", "paramset" and unknown names are not read here.
}

}  // namespace

FB::StringList QuorvexImpl::enumerateKeys(ulong deviceId, const std::string& marker) {
    return core().enumerateKeys(deviceId, marker);
}

std::string QuorvexImpl::generateKeyPair(ulong deviceId, const OptString& paramSet,
                                         const std::string& marker, const FB::VariantMap& options) {
    KeyGenArguments arguments;
    // Each option is read through readOption, so a value of the wrong kind ends the call with bad
    // parameters. Each name sets its own field, so the order in which options are read does not
    // matter.
    for (const auto& [name, value] : options) {
        readOption([&, &name = name, &value = value] { readKeyGenOption(name, value, arguments); });
    }
    // A page that names no key spec asks for a signing-only key; the core's own default would
    // allow key exchange.
    arguments.flags.emplace("isExchange", false);
    // For example, RSA with no "signatureSize" gives 2048.
    const int signatureSize = arguments.signatureSize ? *arguments.signatureSize
                                                      : defaultSignatureSize(arguments.algorithm);

    // The paramSet argument wins. When it is empty, non-RSA keys take the "paramset" option, or
    // "A" when that is missing, while RSA keeps an empty parameter set.
    OptString chosenParamSet = paramSet;
    if (!chosenParamSet && arguments.algorithm != Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA) {
        const auto entry = options.find("paramset");
        chosenParamSet =
            entry != options.end() ? FB1::convert_cast<std::string>(entry->second) : "A";
    }
    return core().generateKeyPair(deviceId, chosenParamSet, marker, arguments.id,
                                  arguments.algorithm, signatureSize, arguments.flags,
                                  arguments.period);
}

void QuorvexImpl::deleteKeyPair(ulong deviceId, const std::string& keyId) {
    core().deleteKeyPair(deviceId, keyId);
}

std::string QuorvexImpl::getKeyLabel(ulong deviceId, const std::string& keyId) {
    return core().getKeyLabel(deviceId, keyId);
}

void QuorvexImpl::setKeyLabel(ulong deviceId, const std::string& keyId, const std::string& label) {
    core().setKeyLabel(deviceId, keyId, label);
}

// Each selector calls the core template for one field. The enum results go back to the page as
// unsigned numbers.
FB::variant QuorvexImpl::getKeyInfo(ulong deviceId, const std::string& keyId, ulong infoType) {
    switch (infoType) {
        case kKeyInfoAlgorithm:
            return static_cast<unsigned int>(
                core().getKeyInfo<PrivateKeyBase::ALGORITHM, Algorithm>(deviceId, keyId));
        case kKeyInfoSpec:
            return static_cast<unsigned int>(
                core().getKeyInfo<PrivateKeyBase::SPEC, Pkcs11DeviceBase::KeySpec>(deviceId,
                                                                                   keyId));
        case kKeyInfoUsagePeriod: {
            const auto period =
                core().getKeyInfo<PrivateKeyBase::USAGE_PERIOD, PrivateKeyBase::KeyUsagePeriod>(
                    deviceId, keyId);
            // Only the bounds that are set are added, as doubles for the page. A key with neither
            // bound gives an empty object.
            FB::VariantMap dates;
            if (period.start) {
                dates["notBefore"] = static_cast<double>(*period.start);
            }
            if (period.end) {
                dates["notAfter"] = static_cast<double>(*period.end);
            }
            return dates;
        }
        default:
            BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong key information"));
    }
}

std::string QuorvexImpl::getPublicKeyValue(ulong deviceId, const std::string& keyId,
                                           const FB::VariantMap&) {
    // The page's options are ignored, and an empty Options is passed in their place.
    return core().getPublicKeyValue(deviceId, keyId, QuorvexCore::Options());
}

std::string QuorvexImpl::getKeyByCertificate(ulong deviceId, const std::string& certHandle) {
    return core().getKeyByCertificate(deviceId, certHandle);
}

}  // namespace plugin1
