// QuorvexImpl: the envelope, digest and key-agreement entries. cmsEncrypt reads its options on
// the calling thread and waits for a page array of recipients; the others are simple entries.
#include "QuorvexImpl.h"

#include "DecryptedText.h"
#include "StagedReaders.h"
#include "WorkFunction.h"
#include "convert.h"
#include "whenAll.h"

namespace {

// The user keying material when the page gives none.
constexpr const char* kDefaultUkm = "00:00:00:00:00:00:00:01";

}  // namespace

// The options are read at once on the calling thread. "base64" is copied only when present.
// "cipherAlgorithm" is converted by cipherAlgFromInt, and when it is absent cipher stays empty. A
// string recipient becomes a one-element list immediately, while any other value is first
// converted to a page list.
QuorvexImpl::Work<std::string> QuorvexImpl::cmsEncrypt(ulong deviceId,
                                                       const std::string& certHandle,
                                                       const FB::variant& recipients,
                                                       const std::string& data,
                                                       const FB::VariantMap& options) {
    FB::Deferred<std::function<std::string()>> deferred;
    QuorvexCore::Options flags;
    // Shared because the list conversion's callback fills it after this method may have returned.
    const auto recipientList = std::make_shared<work::TextList>();

    work::copyFlagWhenPresent(options, "base64", flags);
    boost::optional<Pkcs11DeviceBase::CipherAlgorithm> cipher;
    const auto cipherNumber = options.find("cipherAlgorithm");
    if (cipherNumber != options.end()) {
        cipher = cipherAlgFromInt(cipherNumber->second.convert_cast<int>());
    }

    work::Pending pending;
    if (recipients.is_of_type<std::string>()) {
        recipientList->push_back(recipients.cast<std::string>());
    } else {
        pending.push_back(
            FB::convertToList(recipients).then([recipientList](const FB::VariantList& list) {
                *recipientList = work::toStringList(list);
            }));
    }

    const std::shared_ptr<QuorvexImpl> self = shared_from_this();
    // Success only: a failed read leaves the deferred to be released unsettled.
    FB::whenAllPromises(pending).then([=]() {
        // Captures by value the flags, the cipher, the data and self, so the work needs nothing
        // from this call's stack.
        deferred.resolve(std::function<std::string()>([=]() {
            return self->core().cmsEncrypt(deviceId, certHandle, *recipientList, data, cipher,
                                           flags);
        }));
    });
    return deferred.promise();
}

// base64 defaults to false. It decides only how decryptedText presents the core's decrypted bytes.
std::string QuorvexImpl::cmsDecrypt(ulong deviceId, const std::string& keyId,
                                    const std::string& cms, const FB::VariantMap& options) {
    const bool base64 = work::optionOrDefault(options, "base64", false).convert_cast<bool>();
    return decryptedText(core().cmsDecrypt(deviceId, keyId, cms), base64);
}

QuorvexImpl::Work<std::string> QuorvexImpl::cmsDecryptAsync(ulong deviceId,
                                                            const std::string& keyId,
                                                            const std::string& cms,
                                                            const FB::VariantMap& options) {
    return work::resolved<std::string>([this, deviceId, keyId, cms, options]() {
        return cmsDecrypt(deviceId, keyId, cms, options);
    });
}

std::string QuorvexImpl::digest(ulong deviceId, ulong hashType, const std::string& data,
                                const FB::VariantMap& options) {
    QuorvexCore::Options flags;
    // Both flags are always set, false when absent, so the core gets an explicit value for each.
    for (const char* name : {"useHardwareHash", "base64"}) {
        flags[name] = work::optionOrDefault(options, name, false).convert_cast<bool>();
    }
    return core().digest(deviceId, hashType, data, flags);
}

QuorvexImpl::Work<std::string> QuorvexImpl::digestAsync(ulong deviceId, ulong hashType,
                                                        const std::string& data,
                                                        const FB::VariantMap& options) {
    return work::resolved<std::string>([this, deviceId, hashType, data, options]() {
        return digest(deviceId, hashType, data, options);
    });
}

std::string QuorvexImpl::derive(ulong deviceId, const std::string& keyId,
                                const std::string& publicKey, const FB::VariantMap& options) {
    // kDefaultUkm is used whenever textOption yields nothing for "ukm".
    const std::string ukm = work::textOption(options, "ukm").value_or(kDefaultUkm);
    return core().derive(deviceId, keyId, publicKey, ukm);
}

QuorvexImpl::Work<std::string> QuorvexImpl::deriveAsync(ulong deviceId, const std::string& keyId,
                                                        const std::string& publicKey,
                                                        const FB::VariantMap& options) {
    return work::resolved<std::string>([this, deviceId, keyId, publicKey, options]() {
        return derive(deviceId, keyId, publicKey, options);
    });
}
