// plugin1::QuorvexImpl: the raw-signature, digest, key-agreement and authentication members.
#include "plugin1/QuorvexImpl.h"

#include "plugin1/FlagOptions.h"

#include "CoreHelpers.h"
#include "fb1/convert.h"

namespace plugin1 {

namespace {

// User keying material when the page gives none.
const char kDefaultUkm[] = "00:00:00:00:00:00:00:01";

// Both flags always handed over, false when the page leaves one out.
QuorvexCore::Options bothFlags(const FB::VariantMap& options, const char* first,
                               const char* second) {
    // Unlike copyFlag, this gives both names an entry. A name the page leaves out becomes false,
    // so the core always sees both keys.
    QuorvexCore::Options flags;
    for (const char* name : {first, second}) {
        // For example, digest with {"base64": true} gives useHardwareHash=false and base64=true.
        flags[name] = FB1::convert_cast<bool>(getOptionOrDefault(options, name, false));
    }
    return flags;
}

}  // namespace

std::string QuorvexImpl::rawSign(ulong deviceId, const std::string& keyId, const std::string& data,
                                 const FB::VariantMap& options) {
    const QuorvexCore::Options flags = bothFlags(options, "computeHash", "useHardwareHash");
    boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash;
    // hash stays none unless the page gives "hashAlgorithm".
    if (const auto number = optionalOption<int>(options, "hashAlgorithm")) {
        hash = hashTypeFromInt(*number);
    }
    return core().rawSign(deviceId, keyId, data, hash, flags);
}

std::string QuorvexImpl::digest(ulong deviceId, ulong hashType, const std::string& data,
                                const FB::VariantMap& options) {
    // The flags are "useHardwareHash" and "base64", and each is false when the page leaves it out.
    return core().digest(deviceId, hashType, data, bothFlags(options, "useHardwareHash", "base64"));
}

std::string QuorvexImpl::derive(ulong deviceId, const std::string& keyId,
                                const std::string& publicKey, const FB::VariantMap& options) {
    // kDefaultUkm is used only when the page gives no "ukm" string.
    const std::string ukm = optionalOption<std::string>(options, "ukm").value_or(kDefaultUkm);
    return core().derive(deviceId, keyId, publicKey, ukm);
}

std::string QuorvexImpl::authenticate(ulong deviceId, const std::string& certHandle,
                                      const std::string& text) {
    return core().authenticate(deviceId, certHandle, text);
}

}  // namespace plugin1
