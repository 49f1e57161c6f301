// QuorvexCore: the PKI core's operation layer, one member per scriptable operation. Each takes
// the process-wide Crypto lock, looks its device up with this core's login mark, checks the
// login where it needs one, does its work and releases the lock on every way out. The plug-ins'
// implementation object holds one and calls exactly one member per page call.
#pragma once

#include <boost/optional.hpp>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BinaryFileInfo.h"
#include "CertFields.h"
#include "CertificateBase.h"
#include "CoreHelpers.h"
#include "DataFormat.h"
#include "Journal.h"
#include "Pkcs11DeviceBase.h"
#include "PrivateKeyBase.h"
#include "TspOptions.h"

class CryptoBase;

class QuorvexCore {
public:
    using DataFormat = ::DataFormat;
    using Bytes = std::vector<unsigned char>;
    using Options = std::map<std::string, bool>;
    using Extensions = std::map<std::string, std::pair<bool, Bytes>>;
    using SubjectEntries = std::vector<std::map<std::string, std::string>>;
    using RequestExtensions = std::map<std::string, std::pair<bool, std::vector<std::string>>>;
    using CustomAttributes = std::map<std::string, std::vector<Bytes>>;

    // The process's one context; it outlives every core.
    explicit QuorvexCore(CryptoBase* crypto);

    // The device of the id reconciled with this core's mark; called with the lock held. An
    // InvalidSessionException or PinChangedException there also drops the mark, and so does
    // another token in the slot than the one the mark was made for.
    Pkcs11DeviceBase* getDevice(unsigned long id);
    // The lookup of a member that gives the token a PIN of its own (login, PIN changes, format):
    // a kept login that a PIN change elsewhere ended is no error there.
    Pkcs11DeviceBase* getDeviceForOwnPin(unsigned long id);
    // NotLoggedInException unless the device is logged in.
    void checkLoggedState(const Pkcs11DeviceBase* device) const;

    // Devices, PINs and the token.
    std::vector<unsigned long> enumerateDevices();
    std::map<std::string, std::vector<unsigned long>> updateDevices();
    // One instance per Pkcs11DeviceBase::DeviceInfo kind, declared below the class.
    template <Pkcs11DeviceBase::DeviceInfo Kind, typename Result>
    Result getDeviceInfo(unsigned long id);
    void login(unsigned long id, const std::string& pin);
    void logout(unsigned long id);
    void changePin(unsigned long id, const std::string& oldPin, const std::string& newPin);
    void initPin(unsigned long id, const std::string& adminPin, const std::string& newUserPin);
    void unblockUserPin(unsigned long id, const std::string& adminPin);
    void savePin(unsigned long id);
    bool removePin(unsigned long id);
    // Options "adminPin", "newUserPin" (empty: the maker's default) and "label" (absent: the
    // token's current one).
    void formatToken(unsigned long id, const std::map<std::string, std::string>& options);
    Journal journal(unsigned long id, const std::string& keyId);

    // Keys.
    std::string generateKeyPair(unsigned long id, const boost::optional<std::string>& paramSet,
                                const std::string& marker, const Bytes& keyId,
                                Pkcs11DeviceBase::PublicKeyAlgorithm algorithm, int signatureSize,
                                const Options& options,
                                const PrivateKeyBase::KeyUsagePeriod& period);
    std::vector<std::string> enumerateKeys(unsigned long id, const std::string& marker);
    std::string getKeyLabel(unsigned long id, const std::string& keyId);
    void setKeyLabel(unsigned long id, const std::string& keyId, const std::string& label);
    void deleteKeyPair(unsigned long id, const std::string& keyId);
    // One instance per PrivateKeyBase::KeyInfo kind, declared below the class.
    template <PrivateKeyBase::KeyInfo Kind, typename Result>
    Result getKeyInfo(unsigned long id, const std::string& keyId);
    std::string getPublicKeyValue(unsigned long id, const std::string& keyId,
                                  const Options& options);
    std::string getKeyByCertificate(unsigned long id, const std::string& handle);

    // Certificates.
    std::string importCertificate(unsigned long id, const std::string& certificate,
                                  unsigned long category);
    std::vector<std::string> enumerateCertificates(unsigned long id, unsigned long category);
    std::string getCertificate(unsigned long id, const std::string& handle);
    // One instance per CertificateBase::CertificateInfo kind, declared below the class.
    template <CertificateBase::CertificateInfo Kind, typename Result>
    Result getCertificateInfo(unsigned long id, const std::string& handle);
    CertFields parseCertificate(unsigned long id, const std::string& handle);
    CertFields parseCertificateFromString(const std::string& certificate);
    void deleteCertificate(unsigned long id, const std::string& handle);
    std::string getCertLabel(unsigned long id, const std::string& handle);
    void setCertLabel(unsigned long id, const std::string& handle, const std::string& label);

    // Binary files.
    std::string createBinaryFile(unsigned long id, const std::string& name, const Bytes& data,
                                 bool isPrivate);
    Bytes readBinaryFile(unsigned long id, const std::string& name);
    void deleteBinaryFile(unsigned long id, const std::string& name);
    std::set<BinaryFileInfo> enumerateBinaryFiles(unsigned long id);
    BinaryFileInfo getBinaryFileInfo(unsigned long id, const std::string& name);

    // The user's system certificate stores ("storeType" 0 "MY", 1 "CA", 2 "ROOT"); no lock.
    std::vector<std::string> enumerateStoreCertificates(const std::map<std::string, int>& options);
    std::string getStoreCertificate(const std::string& handle,
                                    const std::map<std::string, int>& options);

    // Signing, verification and encryption.
    std::string sign(unsigned long id, const std::string& handle,
                     const std::vector<std::string>& certificates, const std::string& data,
                     const std::string& cms,
                     const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm,
                     DataFormat format, boost::optional<std::string> eContentType,
                     const Options& options, const boost::optional<TspOptions>& tspOptions);
    std::string authenticate(unsigned long id, const std::string& handle, const std::string& text);
    // Called with the lock held.
    Bytes signHash(PrivateKeyBase* key, const Bytes& hash,
                   const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm);
    std::string rawSign(unsigned long id, const std::string& keyId, const std::string& data,
                        const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm,
                        const Options& options);
    std::string digest(unsigned long id, unsigned long hashType, const std::string& data,
                       const Options& options);
    std::string derive(unsigned long id, const std::string& keyId, const std::string& publicKey,
                       const std::string& ukm);
    // Called with the lock held.
    Bytes derive(PrivateKeyBase* key, const Bytes& publicKey, const Bytes& ukm);
    std::string cmsEncrypt(unsigned long id, const std::string& handle,
                           const std::vector<std::string>& recipients, const std::string& data,
                           const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipher,
                           const Options& options);
    Bytes cmsDecrypt(unsigned long id, const std::string& keyId, const std::string& cms);
    bool verify(unsigned long id, const std::string& cms, const std::string& data,
                const std::vector<std::string>& certificates,
                const std::vector<std::string>& caCertificates,
                const std::vector<std::string>& crls, const Options& options);

    // Certificate requests and time-stamps.
    std::string createPkcs10(unsigned long id, const std::string& keyId,
                             const SubjectEntries& subject, const RequestExtensions& extensions,
                             const boost::optional<std::pair<bool, std::string>>& subjectSignTool,
                             Pkcs11DeviceBase::HashAlgorithm hashAlgorithm,
                             const PrivateKeyBase::KeyUsagePeriod& period,
                             const Extensions& customExtensions,
                             const CustomAttributes& customAttributes);
    std::string createTsRequest(const std::string& data, DataFormat format, unsigned long hashType,
                                const boost::optional<std::string>& policy,
                                const Extensions& extensions, const Options& switches);
    bool verifyTsResponse(unsigned long id, const std::string& response, const std::string& request,
                          const std::vector<std::string>& certificates,
                          const std::vector<std::string>& caCertificates,
                          const std::vector<std::string>& crls);

private:
    CryptoBase* m_crypto;
    // This core's login marks: device id to the serial number of the token in that slot that
    // took the PIN this core's page gave.
    std::map<unsigned long, std::string> m_loggedIn;
};

// clang-format off
template <> int QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::DEVICE_TYPE, int>(unsigned long id);
template <> bool QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(unsigned long id);
template <> std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(unsigned long id);
template <> std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::MODEL, std::string>(unsigned long id);
template <> std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(unsigned long id);
template <> std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::READER, std::string>(unsigned long id);
template <> int QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::FORMATS, int>(unsigned long id);
template <> Pkcs11DeviceBase::Features QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::FEATURES, Pkcs11DeviceBase::Features>(unsigned long id);
template <> unsigned long QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::SPEED, unsigned long>(unsigned long id);
template <> Pkcs11DeviceBase::Mechanisms QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::MECHANISMS, Pkcs11DeviceBase::Mechanisms>(unsigned long id);
template <> Pkcs11DeviceBase::Pins QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::PINS, Pkcs11DeviceBase::Pins>(unsigned long id);
template <> bool QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::FKN_SUPPORTED, bool>(unsigned long id);
template <> unsigned long QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::FREE_MEMORY, unsigned long>(unsigned long id);
template <> std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::VENDOR_MODEL_NAME, std::string>(unsigned long id);

template <> Pkcs11DeviceBase::PublicKeyAlgorithm QuorvexCore::getKeyInfo<PrivateKeyBase::ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(unsigned long id, const std::string& keyId);
template <> Pkcs11DeviceBase::KeySpec QuorvexCore::getKeyInfo<PrivateKeyBase::SPEC, Pkcs11DeviceBase::KeySpec>(unsigned long id, const std::string& keyId);
template <> PrivateKeyBase::KeyUsagePeriod QuorvexCore::getKeyInfo<PrivateKeyBase::USAGE_PERIOD, PrivateKeyBase::KeyUsagePeriod>(unsigned long id, const std::string& keyId);

template <> std::string QuorvexCore::getCertificateInfo<CertificateBase::SERIAL_NUMBER, std::string>(unsigned long id, const std::string& handle);
// clang-format on
