// QuorvexImpl: the raw-signature and authentication entries, both simple: their options are read
// by the work function on the worker thread.
#include "QuorvexImpl.h"

#include "WorkFunction.h"

std::string QuorvexImpl::rawSign(ulong deviceId, const std::string& keyId, const std::string& data,
                                 const FB::VariantMap& options) {
    QuorvexCore::Options flags;
    // Both flags are always set, to false when the page left them out, so the core never applies
    // its own default for them here.
    for (const char* name : {"computeHash", "useHardwareHash"}) {
        flags[name] = work::optionOrDefault(options, name, false).convert_cast<bool>();
    }
    // Stays empty when "hashAlgorithm" is absent; a present value is converted to an integer and
    // mapped by hashTypeFromInt, which may throw.
    boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash;
    const auto hashNumber = options.find("hashAlgorithm");
    if (hashNumber != options.end()) {
        hash = hashTypeFromInt(hashNumber->second.convert_cast<int>());
    }
    return core().rawSign(deviceId, keyId, data, hash, flags);
}

QuorvexImpl::Work<std::string> QuorvexImpl::rawSignAsync(ulong deviceId, const std::string& keyId,
                                                         const std::string& data,
                                                         const FB::VariantMap& options) {
    // The lambda holds copies of the arguments and the raw this pointer, so the options are only
    // read, and only fail, when the work function runs.
    return work::resolved<std::string>([this, deviceId, keyId, data, options]() {
        return rawSign(deviceId, keyId, data, options);
    });
}

std::string QuorvexImpl::authenticate(ulong deviceId, const std::string& certHandle,
                                      const std::string& text) {
    return core().authenticate(deviceId, certHandle, text);
}

QuorvexImpl::Work<std::string> QuorvexImpl::authenticateAsync(ulong deviceId,
                                                              const std::string& certHandle,
                                                              const std::string& text) {
    // Same shape as rawSignAsync: no page objects need converting first, so the promise is
    // resolved at once.
    return work::resolved<std::string>(
        [this, deviceId, certHandle, text]() { return authenticate(deviceId, certHandle, text); });
}
