// plugin1::QuorvexImpl: plug-in 1's implementation object, one member per page method, each
// taking the page's arguments, reading its options and ending in one QuorvexCore operation; it
// returns a plain value (it runs synchronously on the browser thread or as a queued task on the
// instance's worker). Every member of an object made without the process crypto context fails
// with the internal error (code 11). No virtual operations and no lock: the core serialises
// token work.
#pragma once

#include "QuorvexCore.h"
#include "variant.h"

#include <boost/optional.hpp>

#include <string>

class Crypto;

namespace plugin1 {

class QuorvexImpl {
public:
    using ulong = unsigned long;
    using OptString = boost::optional<std::string>;

    explicit QuorvexImpl(Crypto* crypto);
    QuorvexImpl(const QuorvexImpl&) = delete;
    QuorvexImpl& operator=(const QuorvexImpl&) = delete;

    std::string authenticate(ulong deviceId, const std::string& certHandle,
                             const std::string& text);
    void changePin(ulong deviceId, const OptString& firstPin, const OptString& secondPin,
                   const FB::VariantMap& options);
    std::string cmsDecrypt(ulong deviceId, const std::string& keyId, const std::string& cms,
                           const FB::VariantMap& options);
    std::string cmsEncrypt(ulong deviceId, const std::string& reserved,
                           const FB::variant& recipients, const std::string& data,
                           const FB::VariantMap& options);
    std::string createBinaryFile(ulong deviceId, const std::string& name,
                                 const std::string& contents, bool isPrivate);
    std::string createPkcs10(ulong deviceId, const std::string& keyId,
                             const FB::VariantList& subject, const FB::VariantMap& extensions,
                             const FB::variant& options);
    std::string createTsRequest(const std::string& data, ulong dataFormat, ulong hashType,
                                const FB::VariantMap& options);
    void deleteBinaryFile(ulong deviceId, const std::string& name);
    void deleteCertificate(ulong deviceId, const std::string& certHandle);
    void deleteKeyPair(ulong deviceId, const std::string& keyId);
    std::string derive(ulong deviceId, const std::string& keyId, const std::string& publicKey,
                       const FB::VariantMap& options);
    std::string digest(ulong deviceId, ulong hashType, const std::string& data,
                       const FB::VariantMap& options);
    FB::StringList enumerateBinaryFiles(ulong deviceId);
    FB::StringList enumerateCertificates(ulong deviceId, ulong category);
    FB::StringList enumerateStoreCertificates(const FB::VariantMap& options);
    FB::variant enumerateDevices(const boost::optional<FB::variant>& options);
    FB::StringList enumerateKeys(ulong deviceId, const std::string& marker);
    void formatToken(ulong deviceId, const FB::VariantMap& options);
    std::string generateKeyPair(ulong deviceId, const OptString& paramSet,
                                const std::string& marker, const FB::VariantMap& options);
    std::string getCertificate(ulong deviceId, const std::string& certHandle);
    std::string getStoreCertificate(const std::string& certHandle, const FB::VariantMap& options);
    FB::variant getCertificateInfo(ulong deviceId, const std::string& certHandle, ulong infoType);
    std::string getCertLabel(ulong deviceId, const std::string& certHandle);
    FB::variant getDeviceInfo(ulong deviceId, ulong infoType);
    std::string getDeviceLabel(ulong deviceId);
    std::string getDeviceModel(ulong deviceId);
    FB::variant getDeviceType(ulong deviceId);
    FB::variant getJournal(ulong deviceId, const std::string& keyId, const FB::VariantMap& options);
    std::string getKeyByCertificate(ulong deviceId, const std::string& certHandle);
    std::string getKeyLabel(ulong deviceId, const std::string& keyId);
    FB::variant getKeyInfo(ulong deviceId, const std::string& keyId, ulong infoType);
    std::string getPublicKeyValue(ulong deviceId, const std::string& keyId,
                                  const FB::VariantMap& options);
    FB::variant getBinaryFileInfo(ulong deviceId, const std::string& name, ulong infoType);
    std::string importCertificate(ulong deviceId, const std::string& certificate, ulong category);
    void login(ulong deviceId, const std::string& pin);
    void logout(ulong deviceId);
    FB::VariantMap parseCertificate(ulong deviceId, const std::string& certHandle);
    FB::VariantMap parseCertificateFromString(const std::string& certificate);
    std::string rawSign(ulong deviceId, const std::string& keyId, const std::string& data,
                        const FB::VariantMap& options);
    std::string readBinaryFile(ulong deviceId, const std::string& name);
    bool removePin(ulong deviceId);
    void savePin(ulong deviceId);
    void setCertLabel(ulong deviceId, const std::string& certHandle, const std::string& label);
    void setKeyLabel(ulong deviceId, const std::string& keyId, const std::string& label);
    std::string sign(ulong deviceId, const std::string& certHandle, const std::string& data,
                     ulong dataFormat, const FB::VariantMap& options);
    void unblockUserPin(ulong deviceId, const std::string& adminPin);
    bool verify(ulong deviceId, const std::string& cms, const FB::VariantMap& options);
    bool verifyTsResponse(ulong deviceId, const std::string& response, const std::string& request,
                          ulong dataFormat, const FB::VariantMap& options);

    // The page's object of a parsed certificate: each key only when its value is not empty,
    // "extensions" only when one of its keys is set ("subjectSignTool" as one text).
    static FB::VariantMap certFieldsToVariantMap(const CertFields& fields);

private:
    // The core; InternalErrorException while the process has no crypto context.
    QuorvexCore& core();

    boost::optional<QuorvexCore> m_core;
};

}  // namespace plugin1
