#include "QuorvexImpl.h"

#include "Exception.h"
#include "JSObject.h"
#include "convert.h"
#include "whenAll.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace {

// Work that the core cannot do yet: the internal error, with the operation named for the log.
template <typename R>
std::function<R()> failingWork(const char* operation) {
    return [operation]() -> R {
        BOOST_THROW_EXCEPTION(InternalErrorException()
                              << tag_comment(std::string(operation) + " is not available yet"));
    };
}

// The page objects and arrays among an entry's values, including those directly inside option
// maps and lists: each is read into a container before the work can be made.
void collectPageObjects(const FB::variant& value, std::vector<FB::variant>& out, bool descend) {
    if (value.is_of_type<FB::JSObjectPtr>() && value.cast<FB::JSObjectPtr>()) {
        out.push_back(value);
    } else if (descend && value.is_of_type<FB::VariantMap>()) {
        for (const auto& entry : value.cast<FB::VariantMap>()) {
            collectPageObjects(entry.second, out, false);
        }
    } else if (descend && value.is_of_type<FB::VariantList>()) {
        for (const auto& item : value.cast<FB::VariantList>()) {
            collectPageObjects(item, out, false);
        }
    }
}

}  // namespace

QuorvexImpl::QuorvexImpl(Crypto* crypto, std::weak_ptr<FB::BrowserHost>& host)
    : m_crypto(crypto), m_host(host) {}

template <typename R>
QuorvexImpl::Work<R> QuorvexImpl::notBuilt(const char* operation) {
    FB::Deferred<std::function<R()>> deferred;
    deferred.resolve(failingWork<R>(operation));
    return deferred.promise();
}

template <typename R>
QuorvexImpl::Work<R> QuorvexImpl::stagedNotBuilt(const char* operation,
                                                 const FB::VariantList& values) {
    std::vector<FB::variant> objects;
    for (const FB::variant& value : values) {
        collectPageObjects(value, objects, true);
    }
    std::vector<FB::Promise<void>> pending;
    for (const FB::variant& object : objects) {
        if (object.cast<FB::JSObjectPtr>()->isArray()) {
            pending.push_back(FB::convertToList(object).then([](const FB::VariantList&) {}));
        } else {
            pending.push_back(FB::convertToMap(object).then([](const FB::VariantMap&) {}));
        }
    }
    FB::Deferred<std::function<R()>> deferred;
    std::shared_ptr<QuorvexImpl> self = shared_from_this();
    // Success only: a failed read leaves the deferred to be released unsettled.
    FB::whenAllPromises(pending).then(
        [self, deferred, operation]() { deferred.resolve(failingWork<R>(operation)); });
    return deferred.promise();
}

QuorvexImpl::Work<std::string> QuorvexImpl::authenticateAsync(ulong, const std::string&,
                                                              const std::string&) {
    return notBuilt<std::string>("authenticate");
}
QuorvexImpl::Work<void> QuorvexImpl::changePinAsync(ulong, const OptString&, const OptString&,
                                                    const FB::VariantMap&) {
    return notBuilt<void>("changePin");
}
QuorvexImpl::Work<std::string> QuorvexImpl::cmsDecryptAsync(ulong, const std::string&,
                                                            const std::string&,
                                                            const FB::VariantMap&) {
    return notBuilt<std::string>("cmsDecrypt");
}
QuorvexImpl::Work<std::string> QuorvexImpl::createBinaryFileAsync(ulong, const std::string&,
                                                                  const std::string&, bool) {
    return notBuilt<std::string>("createBinaryFile");
}
QuorvexImpl::Work<void> QuorvexImpl::deleteBinaryFileAsync(ulong, const std::string&) {
    return notBuilt<void>("deleteBinaryFile");
}
QuorvexImpl::Work<void> QuorvexImpl::deleteCertificateAsync(ulong, const std::string&) {
    return notBuilt<void>("deleteCertificate");
}
QuorvexImpl::Work<void> QuorvexImpl::deleteKeyPairAsync(ulong, const std::string&) {
    return notBuilt<void>("deleteKeyPair");
}
QuorvexImpl::Work<std::string> QuorvexImpl::deriveAsync(ulong, const std::string&,
                                                        const std::string&, const FB::VariantMap&) {
    return notBuilt<std::string>("derive");
}
QuorvexImpl::Work<std::string> QuorvexImpl::digestAsync(ulong, ulong, const std::string&,
                                                        const FB::VariantMap&) {
    return notBuilt<std::string>("digest");
}
QuorvexImpl::Work<FB::StringList> QuorvexImpl::enumerateBinaryFilesAsync(ulong) {
    return notBuilt<FB::StringList>("enumerateBinaryFiles");
}
QuorvexImpl::Work<FB::StringList> QuorvexImpl::enumerateCertificatesAsync(ulong, ulong) {
    return notBuilt<FB::StringList>("enumerateCertificates");
}
QuorvexImpl::Work<FB::StringList> QuorvexImpl::enumerateStoreCertificatesAsync(
    const FB::VariantMap&) {
    return notBuilt<FB::StringList>("enumerateStoreCertificates");
}
QuorvexImpl::Work<FB::StringList> QuorvexImpl::enumerateKeysAsync(ulong, const std::string&) {
    return notBuilt<FB::StringList>("enumerateKeys");
}
QuorvexImpl::Work<void> QuorvexImpl::formatTokenAsync(ulong, const FB::VariantMap&) {
    return notBuilt<void>("formatToken");
}
QuorvexImpl::Work<std::string> QuorvexImpl::getCertificateAsync(ulong, const std::string&) {
    return notBuilt<std::string>("getCertificate");
}
QuorvexImpl::Work<std::string> QuorvexImpl::getStoreCertificateAsync(const std::string&,
                                                                     const FB::VariantMap&) {
    return notBuilt<std::string>("getStoreCertificate");
}
QuorvexImpl::Work<FB::variant> QuorvexImpl::getCertificateInfoAsync(ulong, const std::string&,
                                                                    ulong) {
    return notBuilt<FB::variant>("getCertificateInfo");
}
QuorvexImpl::Work<std::string> QuorvexImpl::getCertLabelAsync(ulong, const std::string&) {
    return notBuilt<std::string>("getCertLabel");
}
QuorvexImpl::Work<FB::variant> QuorvexImpl::getDeviceInfoAsync(ulong, ulong) {
    return notBuilt<FB::variant>("getDeviceInfo");
}
QuorvexImpl::Work<std::string> QuorvexImpl::getDeviceLabelAsync(ulong) {
    return notBuilt<std::string>("getDeviceLabel");
}
QuorvexImpl::Work<std::string> QuorvexImpl::getDeviceModelAsync(ulong) {
    return notBuilt<std::string>("getDeviceModel");
}
QuorvexImpl::Work<FB::variant> QuorvexImpl::getDeviceTypeAsync(ulong) {
    return notBuilt<FB::variant>("getDeviceType");
}
QuorvexImpl::Work<FB::variant> QuorvexImpl::getJournalAsync(ulong, const std::string&,
                                                            const FB::VariantMap&) {
    return notBuilt<FB::variant>("getJournal");
}
QuorvexImpl::Work<std::string> QuorvexImpl::getKeyByCertificateAsync(ulong, const std::string&) {
    return notBuilt<std::string>("getKeyByCertificate");
}
QuorvexImpl::Work<std::string> QuorvexImpl::getKeyLabelAsync(ulong, const std::string&) {
    return notBuilt<std::string>("getKeyLabel");
}
QuorvexImpl::Work<FB::variant> QuorvexImpl::getKeyInfoAsync(ulong, const std::string&, ulong) {
    return notBuilt<FB::variant>("getKeyInfo");
}
QuorvexImpl::Work<std::string> QuorvexImpl::getPublicKeyValueAsync(ulong, const std::string&,
                                                                   const FB::VariantMap&) {
    return notBuilt<std::string>("getPublicKeyValue");
}
QuorvexImpl::Work<FB::variant> QuorvexImpl::getBinaryFileInfoAsync(ulong, const std::string&,
                                                                   ulong) {
    return notBuilt<FB::variant>("getBinaryFileInfo");
}
QuorvexImpl::Work<std::string> QuorvexImpl::importCertificateAsync(ulong, const std::string&,
                                                                   ulong) {
    return notBuilt<std::string>("importCertificate");
}
QuorvexImpl::Work<void> QuorvexImpl::loginAsync(ulong, const std::string&) {
    return notBuilt<void>("login");
}
QuorvexImpl::Work<void> QuorvexImpl::logoutAsync(ulong) {
    return notBuilt<void>("logout");
}
QuorvexImpl::Work<FB::VariantMap> QuorvexImpl::parseCertificateAsync(ulong, const std::string&) {
    return notBuilt<FB::VariantMap>("parseCertificate");
}
QuorvexImpl::Work<FB::VariantMap> QuorvexImpl::parseCertificateFromStringAsync(const std::string&) {
    return notBuilt<FB::VariantMap>("parseCertificateFromString");
}
QuorvexImpl::Work<std::string> QuorvexImpl::rawSignAsync(ulong, const std::string&,
                                                         const std::string&,
                                                         const FB::VariantMap&) {
    return notBuilt<std::string>("rawSign");
}
QuorvexImpl::Work<std::string> QuorvexImpl::readBinaryFileAsync(ulong, const std::string&) {
    return notBuilt<std::string>("readBinaryFile");
}
QuorvexImpl::Work<bool> QuorvexImpl::removePinAsync(ulong) {
    return notBuilt<bool>("removePin");
}
QuorvexImpl::Work<void> QuorvexImpl::savePinAsync(ulong) {
    return notBuilt<void>("savePin");
}
QuorvexImpl::Work<void> QuorvexImpl::setCertLabelAsync(ulong, const std::string&,
                                                       const std::string&) {
    return notBuilt<void>("setCertLabel");
}
QuorvexImpl::Work<void> QuorvexImpl::setKeyLabelAsync(ulong, const std::string&,
                                                      const std::string&) {
    return notBuilt<void>("setKeyLabel");
}
QuorvexImpl::Work<void> QuorvexImpl::unblockUserPinAsync(ulong, const std::string&) {
    return notBuilt<void>("unblockUserPin");
}

QuorvexImpl::Work<std::string> QuorvexImpl::cmsEncrypt(ulong, const std::string&,
                                                       const FB::variant& recipients,
                                                       const std::string&,
                                                       const FB::VariantMap& options) {
    return stagedNotBuilt<std::string>("cmsEncrypt", {recipients, options});
}
QuorvexImpl::Work<std::string> QuorvexImpl::createPkcs10(ulong, const std::string&,
                                                         const FB::VariantList& subject,
                                                         const FB::VariantMap& extensions,
                                                         const FB::variant& options) {
    return stagedNotBuilt<std::string>("createPkcs10", {subject, extensions, options});
}
QuorvexImpl::Work<std::string> QuorvexImpl::createTsRequest(const std::string&, ulong, ulong,
                                                            const FB::VariantMap& options) {
    return stagedNotBuilt<std::string>("createTsRequest", {options});
}
QuorvexImpl::Work<FB::variant> QuorvexImpl::enumerateDevices(
    const boost::optional<FB::variant>& options) {
    return stagedNotBuilt<FB::variant>("enumerateDevices", {options ? *options : FB::variant()});
}
QuorvexImpl::Work<std::string> QuorvexImpl::generateKeyPair(ulong, OptString, const std::string&,
                                                            const FB::VariantMap& options) {
    return stagedNotBuilt<std::string>("generateKeyPair", {options});
}
QuorvexImpl::Work<std::string> QuorvexImpl::sign(ulong, const std::string&, const std::string&,
                                                 ulong, const FB::VariantMap& options) {
    return stagedNotBuilt<std::string>("sign", {options});
}
QuorvexImpl::Work<bool> QuorvexImpl::verify(ulong, const std::string&,
                                            const FB::VariantMap& options) {
    return stagedNotBuilt<bool>("verify", {options});
}
QuorvexImpl::Work<bool> QuorvexImpl::verifyTsResponse(ulong, const std::string&, const std::string&,
                                                      ulong, const FB::VariantMap& options) {
    return stagedNotBuilt<bool>("verifyTsResponse", {options});
}
