// The 48 page methods of QuorvexApi: each binds its QuorvexImpl entry to copies of the
// converted arguments and hands it to the promise call path.
#include "QuorvexApi.h"

#include "MethodWrapper.h"

// std::bind copies deviceId, certHandle and text into the call object, so the call can run after
// this frame returns. It holds m_impl's raw pointer and does not share ownership of it.
FB::Promise<std::string> QuorvexApi::authenticate(ulong deviceId, const std::string& certHandle,
                                                  const std::string& text) {
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::authenticateAsync, m_impl.get(), deviceId, certHandle, text));
}

// oldPin and newPin are bound as the OptString values the argument conversion produced; nothing
// here checks or fills them.
FB::Promise<void> QuorvexApi::changePin(ulong deviceId, const OptString& oldPin,
                                        const OptString& newPin, const FB::VariantMap& options) {
    return callImpl<void>(
        std::bind(&QuorvexImpl::changePinAsync, m_impl.get(), deviceId, oldPin, newPin, options));
}

// The options map is copied whole; which keys matter is decided inside cmsDecryptAsync, not at
// this point.
FB::Promise<std::string> QuorvexApi::cmsDecrypt(ulong deviceId, const std::string& keyId,
                                                const std::string& cms,
                                                const FB::VariantMap& options) {
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::cmsDecryptAsync, m_impl.get(), deviceId, keyId, cms, options));
}

// recipients stays an untyped FB::variant, so its shape is checked by QuorvexImpl::cmsEncrypt
// rather than by argument conversion; the bound member has no Async suffix.
FB::Promise<std::string> QuorvexApi::cmsEncrypt(ulong deviceId, const std::string& certHandle,
                                                const FB::variant& recipients,
                                                const std::string& data,
                                                const FB::VariantMap& options) {
    return callImpl<std::string>(std::bind(&QuorvexImpl::cmsEncrypt, m_impl.get(), deviceId,
                                           certHandle, recipients, data, options));
}

// isPrivate is bound by value next to the name and data strings, so later changes to the page's
// values do not reach the call.
FB::Promise<std::string> QuorvexApi::createBinaryFile(ulong deviceId, const std::string& name,
                                                      const std::string& data, bool isPrivate) {
    return callImpl<std::string>(std::bind(&QuorvexImpl::createBinaryFileAsync, m_impl.get(),
                                           deviceId, name, data, isPrivate));
}

// subject arrives as a list and extensions as a map after conversion, but options stays a plain
// variant, and its type is left to createPkcs10.
FB::Promise<std::string> QuorvexApi::createPkcs10(ulong deviceId, const std::string& keyId,
                                                  const FB::VariantList& subject,
                                                  const FB::VariantMap& extensions,
                                                  const FB::variant& options) {
    return callImpl<std::string>(std::bind(&QuorvexImpl::createPkcs10, m_impl.get(), deviceId,
                                           keyId, subject, extensions, options));
}

// No deviceId here: createTsRequest receives data, dataFormat, hashType and options only, in that
// order.
FB::Promise<std::string> QuorvexApi::createTsRequest(const std::string& data, ulong dataFormat,
                                                     ulong hashType,
                                                     const FB::VariantMap& options) {
    return callImpl<std::string>(std::bind(&QuorvexImpl::createTsRequest, m_impl.get(), data,
                                           dataFormat, hashType, options));
}

// callImpl<void> gives a promise that carries no value, only the outcome of deleteBinaryFileAsync.
FB::Promise<void> QuorvexApi::deleteBinaryFile(ulong deviceId, const std::string& name) {
    return callImpl<void>(
        std::bind(&QuorvexImpl::deleteBinaryFileAsync, m_impl.get(), deviceId, name));
}

// Same shape as deleteBinaryFile, with a certificate handle in place of a file name.
FB::Promise<void> QuorvexApi::deleteCertificate(ulong deviceId, const std::string& certHandle) {
    return callImpl<void>(
        std::bind(&QuorvexImpl::deleteCertificateAsync, m_impl.get(), deviceId, certHandle));
}

// keyId is copied into the bound call; the promise carries no value.
FB::Promise<void> QuorvexApi::deleteKeyPair(ulong deviceId, const std::string& keyId) {
    return callImpl<void>(
        std::bind(&QuorvexImpl::deleteKeyPairAsync, m_impl.get(), deviceId, keyId));
}

FB::Promise<std::string> QuorvexApi::derive(ulong deviceId, const std::string& keyId,
                                            const std::string& publicKey,
                                            const FB::VariantMap& options) {
    // keyId and publicKey are both strings, bound in that order; swapping them in the bind would
    // still compile.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::deriveAsync, m_impl.get(), deviceId, keyId, publicKey, options));
}

FB::Promise<std::string> QuorvexApi::digest(ulong deviceId, ulong hashType, const std::string& data,
                                            const FB::VariantMap& options) {
    // hashType comes before data here, whereas createTsRequest takes data first and dataFormat and
    // hashType after it.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::digestAsync, m_impl.get(), deviceId, hashType, data, options));
}

FB::Promise<FB::StringList> QuorvexApi::enumerateBinaryFiles(ulong deviceId) {
    // The type argument of callImpl is the promise's value type, here FB::StringList for the file
    // names.
    return callImpl<FB::StringList>(
        std::bind(&QuorvexImpl::enumerateBinaryFilesAsync, m_impl.get(), deviceId));
}

FB::Promise<FB::StringList> QuorvexApi::enumerateCertificates(ulong deviceId, ulong category) {
    // category is a plain ulong, passed unchanged; its meaning is left to
    // enumerateCertificatesAsync.
    return callImpl<FB::StringList>(
        std::bind(&QuorvexImpl::enumerateCertificatesAsync, m_impl.get(), deviceId, category));
}

FB::Promise<FB::StringList> QuorvexApi::enumerateStoreCertificates(const FB::VariantMap& options) {
    // No deviceId: enumerateStoreCertificatesAsync receives only the options map.
    return callImpl<FB::StringList>(
        std::bind(&QuorvexImpl::enumerateStoreCertificatesAsync, m_impl.get(), options));
}

FB::Promise<FB::variant> QuorvexApi::enumerateDevices(const boost::optional<FB::variant>& options) {
    // options is a boost::optional, bound as it came, empty or not; the bound member is
    // enumerateDevices, without an Async suffix.
    return callImpl<FB::variant>(std::bind(&QuorvexImpl::enumerateDevices, m_impl.get(), options));
}

FB::Promise<FB::StringList> QuorvexApi::enumerateKeys(ulong deviceId, const std::string& marker) {
    // marker is a required string here, copied into the bound call.
    return callImpl<FB::StringList>(
        std::bind(&QuorvexImpl::enumerateKeysAsync, m_impl.get(), deviceId, marker));
}

FB::Promise<void> QuorvexApi::formatToken(ulong deviceId, const FB::VariantMap& options) {
    // Only deviceId and the options map are bound; the promise carries no value.
    return callImpl<void>(
        std::bind(&QuorvexImpl::formatTokenAsync, m_impl.get(), deviceId, options));
}

FB::Promise<std::string> QuorvexApi::generateKeyPair(ulong deviceId, const OptString& paramSet,
                                                     const std::string& marker,
                                                     const FB::VariantMap& options) {
    // paramSet is an OptString and marker a plain string; the bound member is generateKeyPair,
    // without an Async suffix.
    return callImpl<std::string>(std::bind(&QuorvexImpl::generateKeyPair, m_impl.get(), deviceId,
                                           paramSet, marker, options));
}

FB::Promise<std::string> QuorvexApi::getCertificate(ulong deviceId, const std::string& certHandle) {
    // The certificate text comes back as a std::string promise.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::getCertificateAsync, m_impl.get(), deviceId, certHandle));
}

FB::Promise<std::string> QuorvexApi::getStoreCertificate(const std::string& certHandle,
                                                         const FB::VariantMap& options) {
    // No deviceId: this reads from the store named by options, not from a device.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::getStoreCertificateAsync, m_impl.get(), certHandle, options));
}

FB::Promise<FB::variant> QuorvexApi::getCertificateInfo(ulong deviceId,
                                                        const std::string& certHandle, ulong info) {
    // info is a number choosing what to report; the result is a plain FB::variant, whose shape is
    // left to getCertificateInfoAsync.
    return callImpl<FB::variant>(
        std::bind(&QuorvexImpl::getCertificateInfoAsync, m_impl.get(), deviceId, certHandle, info));
}

FB::Promise<std::string> QuorvexApi::getCertLabel(ulong deviceId, const std::string& certHandle) {
    // Returns the label string for certHandle on deviceId.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::getCertLabelAsync, m_impl.get(), deviceId, certHandle));
}

FB::Promise<FB::variant> QuorvexApi::getDeviceInfo(ulong deviceId, ulong info) {
    // The promise carries a plain FB::variant, leaving the shape of each info answer to
    // getDeviceInfoAsync.
    return callImpl<FB::variant>(
        std::bind(&QuorvexImpl::getDeviceInfoAsync, m_impl.get(), deviceId, info));
}

FB::Promise<std::string> QuorvexApi::getDeviceLabel(ulong deviceId) {
    // Only deviceId is bound.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::getDeviceLabelAsync, m_impl.get(), deviceId));
}

FB::Promise<std::string> QuorvexApi::getDeviceModel(ulong deviceId) {
    // Only deviceId is bound; the model comes back as a string.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::getDeviceModelAsync, m_impl.get(), deviceId));
}

FB::Promise<FB::variant> QuorvexApi::getDeviceType(ulong deviceId) {
    // Unlike label and model, the type comes back as an FB::variant, not a string.
    return callImpl<FB::variant>(
        std::bind(&QuorvexImpl::getDeviceTypeAsync, m_impl.get(), deviceId));
}

FB::Promise<FB::variant> QuorvexApi::getJournal(ulong deviceId, const std::string& keyId,
                                                const FB::VariantMap& options) {
    // keyId and the options map are copied with deviceId; the journal is returned as a plain
    // variant.
    return callImpl<FB::variant>(
        std::bind(&QuorvexImpl::getJournalAsync, m_impl.get(), deviceId, keyId, options));
}

FB::Promise<std::string> QuorvexApi::getKeyByCertificate(ulong deviceId,
                                                         const std::string& certHandle) {
    // certHandle is copied in; the promise's string comes from getKeyByCertificateAsync.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::getKeyByCertificateAsync, m_impl.get(), deviceId, certHandle));
}

FB::Promise<std::string> QuorvexApi::getKeyLabel(ulong deviceId, const std::string& keyId) {
    // Only deviceId and keyId are bound.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::getKeyLabelAsync, m_impl.get(), deviceId, keyId));
}

FB::Promise<FB::variant> QuorvexApi::getKeyInfo(ulong deviceId, const std::string& keyId,
                                                ulong info) {
    // Mirrors getCertificateInfo, but for a key identified by keyId.
    return callImpl<FB::variant>(
        std::bind(&QuorvexImpl::getKeyInfoAsync, m_impl.get(), deviceId, keyId, info));
}

FB::Promise<std::string> QuorvexApi::getPublicKeyValue(ulong deviceId, const std::string& keyId,
                                                       const FB::VariantMap& options) {
    // options is copied whole; which keys it uses is decided in getPublicKeyValueAsync.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::getPublicKeyValueAsync, m_impl.get(), deviceId, keyId, options));
}

FB::Promise<FB::variant> QuorvexApi::getBinaryFileInfo(ulong deviceId, const std::string& name,
                                                       ulong info) {
    // Mirrors getCertificateInfo, but for a binary file identified by name.
    return callImpl<FB::variant>(
        std::bind(&QuorvexImpl::getBinaryFileInfoAsync, m_impl.get(), deviceId, name, info));
}

FB::Promise<std::string> QuorvexApi::importCertificate(ulong deviceId,
                                                       const std::string& certificate,
                                                       ulong category) {
    // certificate text comes before category, the reverse of enumerateCertificates, which has only
    // category.
    return callImpl<std::string>(std::bind(&QuorvexImpl::importCertificateAsync, m_impl.get(),
                                           deviceId, certificate, category));
}

FB::Promise<void> QuorvexApi::login(ulong deviceId, const std::string& pin) {
    // pin is copied into the bound call as a std::string, so it stays in the call object until the
    // call is done with it.
    return callImpl<void>(std::bind(&QuorvexImpl::loginAsync, m_impl.get(), deviceId, pin));
}

FB::Promise<void> QuorvexApi::logout(ulong deviceId) {
    // Only deviceId is bound; no value is returned.
    return callImpl<void>(std::bind(&QuorvexImpl::logoutAsync, m_impl.get(), deviceId));
}

FB::Promise<FB::VariantMap> QuorvexApi::parseCertificate(ulong deviceId,
                                                         const std::string& certHandle) {
    // The promise is typed FB::VariantMap, so the parsed result is a map rather than a plain
    // variant.
    return callImpl<FB::VariantMap>(
        std::bind(&QuorvexImpl::parseCertificateAsync, m_impl.get(), deviceId, certHandle));
}

FB::Promise<FB::VariantMap> QuorvexApi::parseCertificateFromString(const std::string& certificate) {
    // Same result type as parseCertificate, but takes the certificate text itself and no deviceId.
    return callImpl<FB::VariantMap>(
        std::bind(&QuorvexImpl::parseCertificateFromStringAsync, m_impl.get(), certificate));
}

FB::Promise<std::string> QuorvexApi::rawSign(ulong deviceId, const std::string& keyId,
                                             const std::string& data,
                                             const FB::VariantMap& options) {
    // keyId, data and options are bound in the order rawSignAsync declares them.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::rawSignAsync, m_impl.get(), deviceId, keyId, data, options));
}

FB::Promise<std::string> QuorvexApi::readBinaryFile(ulong deviceId, const std::string& name) {
    // The file contents come back as a single std::string.
    return callImpl<std::string>(
        std::bind(&QuorvexImpl::readBinaryFileAsync, m_impl.get(), deviceId, name));
}

FB::Promise<bool> QuorvexApi::removePin(ulong deviceId) {
    // Unlike savePin, removePin yields a bool promise.
    return callImpl<bool>(std::bind(&QuorvexImpl::removePinAsync, m_impl.get(), deviceId));
}

FB::Promise<void> QuorvexApi::savePin(ulong deviceId) {
    // The promise carries no value; only deviceId is bound.
    return callImpl<void>(std::bind(&QuorvexImpl::savePinAsync, m_impl.get(), deviceId));
}

FB::Promise<void> QuorvexApi::setCertLabel(ulong deviceId, const std::string& certHandle,
                                           const std::string& label) {
    // certHandle and label are both strings, so their bind order is the only thing keeping them
    // apart.
    return callImpl<void>(
        std::bind(&QuorvexImpl::setCertLabelAsync, m_impl.get(), deviceId, certHandle, label));
}

FB::Promise<void> QuorvexApi::setKeyLabel(ulong deviceId, const std::string& keyId,
                                          const std::string& label) {
    // Mirrors setCertLabel for keys: keyId and label are both strings, bound in order.
    return callImpl<void>(
        std::bind(&QuorvexImpl::setKeyLabelAsync, m_impl.get(), deviceId, keyId, label));
}

FB::Promise<std::string> QuorvexApi::sign(ulong deviceId, const std::string& certHandle,
                                          const std::string& data, ulong dataFormat,
                                          const FB::VariantMap& options) {
    // dataFormat is bound after data and before options; the bound member is sign, without an
    // Async suffix.
    return callImpl<std::string>(std::bind(&QuorvexImpl::sign, m_impl.get(), deviceId, certHandle,
                                           data, dataFormat, options));
}

FB::Promise<void> QuorvexApi::unblockUserPin(ulong deviceId, const std::string& adminPin) {
    // adminPin is copied into the bound call as a std::string.
    return callImpl<void>(
        std::bind(&QuorvexImpl::unblockUserPinAsync, m_impl.get(), deviceId, adminPin));
}

FB::Promise<bool> QuorvexApi::verify(ulong deviceId, const std::string& cms,
                                     const FB::VariantMap& options) {
    // The bool promise carries the result of QuorvexImpl::verify, a member without an Async
    // suffix.
    return callImpl<bool>(std::bind(&QuorvexImpl::verify, m_impl.get(), deviceId, cms, options));
}

FB::Promise<bool> QuorvexApi::verifyTsResponse(ulong deviceId, const std::string& response,
                                               const std::string& request, ulong dataFormat,
                                               const FB::VariantMap& options) {
    // response is bound before request, and both before dataFormat; all three are copied.
    return callImpl<bool>(std::bind(&QuorvexImpl::verifyTsResponse, m_impl.get(), deviceId,
                                    response, request, dataFormat, options));
}

// Every page name here equals its member's name, and FB::make_method converts the page's arguments
// to that member's parameter types. The members bind m_impl.get() when the page calls them, not at
// registration. A member left out of this list cannot be called from the page.
void QuorvexApi::registerMethods() {
    registerMethod("authenticate", FB::make_method(this, &QuorvexApi::authenticate));
    registerMethod("changePin", FB::make_method(this, &QuorvexApi::changePin));
    registerMethod("cmsDecrypt", FB::make_method(this, &QuorvexApi::cmsDecrypt));
    registerMethod("cmsEncrypt", FB::make_method(this, &QuorvexApi::cmsEncrypt));
    registerMethod("createBinaryFile", FB::make_method(this, &QuorvexApi::createBinaryFile));
    registerMethod("createPkcs10", FB::make_method(this, &QuorvexApi::createPkcs10));
    registerMethod("createTsRequest", FB::make_method(this, &QuorvexApi::createTsRequest));
    registerMethod("deleteBinaryFile", FB::make_method(this, &QuorvexApi::deleteBinaryFile));
    registerMethod("deleteCertificate", FB::make_method(this, &QuorvexApi::deleteCertificate));
    registerMethod("deleteKeyPair", FB::make_method(this, &QuorvexApi::deleteKeyPair));
    registerMethod("derive", FB::make_method(this, &QuorvexApi::derive));
    registerMethod("digest", FB::make_method(this, &QuorvexApi::digest));
    registerMethod("enumerateBinaryFiles",
                   FB::make_method(this, &QuorvexApi::enumerateBinaryFiles));
    registerMethod("enumerateCertificates",
                   FB::make_method(this, &QuorvexApi::enumerateCertificates));
    registerMethod("enumerateStoreCertificates",
                   FB::make_method(this, &QuorvexApi::enumerateStoreCertificates));
    registerMethod("enumerateDevices", FB::make_method(this, &QuorvexApi::enumerateDevices));
    registerMethod("enumerateKeys", FB::make_method(this, &QuorvexApi::enumerateKeys));
    registerMethod("formatToken", FB::make_method(this, &QuorvexApi::formatToken));
    registerMethod("generateKeyPair", FB::make_method(this, &QuorvexApi::generateKeyPair));
    registerMethod("getCertificate", FB::make_method(this, &QuorvexApi::getCertificate));
    registerMethod("getStoreCertificate", FB::make_method(this, &QuorvexApi::getStoreCertificate));
    registerMethod("getCertificateInfo", FB::make_method(this, &QuorvexApi::getCertificateInfo));
    registerMethod("getCertLabel", FB::make_method(this, &QuorvexApi::getCertLabel));
    registerMethod("getDeviceInfo", FB::make_method(this, &QuorvexApi::getDeviceInfo));
    registerMethod("getDeviceLabel", FB::make_method(this, &QuorvexApi::getDeviceLabel));
    registerMethod("getDeviceModel", FB::make_method(this, &QuorvexApi::getDeviceModel));
    registerMethod("getDeviceType", FB::make_method(this, &QuorvexApi::getDeviceType));
    registerMethod("getJournal", FB::make_method(this, &QuorvexApi::getJournal));
    registerMethod("getKeyByCertificate", FB::make_method(this, &QuorvexApi::getKeyByCertificate));
    registerMethod("getKeyLabel", FB::make_method(this, &QuorvexApi::getKeyLabel));
    registerMethod("getKeyInfo", FB::make_method(this, &QuorvexApi::getKeyInfo));
    registerMethod("getPublicKeyValue", FB::make_method(this, &QuorvexApi::getPublicKeyValue));
    registerMethod("getBinaryFileInfo", FB::make_method(this, &QuorvexApi::getBinaryFileInfo));
    registerMethod("importCertificate", FB::make_method(this, &QuorvexApi::importCertificate));
    registerMethod("login", FB::make_method(this, &QuorvexApi::login));
    registerMethod("logout", FB::make_method(this, &QuorvexApi::logout));
    registerMethod("parseCertificate", FB::make_method(this, &QuorvexApi::parseCertificate));
    registerMethod("parseCertificateFromString",
                   FB::make_method(this, &QuorvexApi::parseCertificateFromString));
    registerMethod("rawSign", FB::make_method(this, &QuorvexApi::rawSign));
    registerMethod("readBinaryFile", FB::make_method(this, &QuorvexApi::readBinaryFile));
    registerMethod("removePin", FB::make_method(this, &QuorvexApi::removePin));
    registerMethod("savePin", FB::make_method(this, &QuorvexApi::savePin));
    registerMethod("setCertLabel", FB::make_method(this, &QuorvexApi::setCertLabel));
    registerMethod("setKeyLabel", FB::make_method(this, &QuorvexApi::setKeyLabel));
    registerMethod("sign", FB::make_method(this, &QuorvexApi::sign));
    registerMethod("unblockUserPin", FB::make_method(this, &QuorvexApi::unblockUserPin));
    registerMethod("verify", FB::make_method(this, &QuorvexApi::verify));
    registerMethod("verifyTsResponse", FB::make_method(this, &QuorvexApi::verifyTsResponse));
}
