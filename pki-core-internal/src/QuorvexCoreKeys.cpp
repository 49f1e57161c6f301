// QuorvexCore: key-pair generation, listing, labels, deletion and key information.
#include <boost/throw_exception.hpp>

#include "CryptoBase.h"
#include "Exception.h"
#include "Hex.h"
#include "Libp11Wrapper.h"
#include "QuorvexCore.h"

namespace {

using Lock = boost::mutex::scoped_lock;

// Throws BadParamsException for an empty id. The getKeyInfo specialisations and getPublicKeyValue
// call it before they lock or touch the device.
void requireKeyId(const std::string& keyId) {
    if (keyId.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

// True only for the three GOST R 34.10 algorithms. The SPEC query uses it to decide which key
// attribute marks exchange use.
bool isGost(Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
    return algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001 ||
           algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 ||
           algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
}

}  // namespace

std::string QuorvexCore::generateKeyPair(unsigned long id,
                                         const boost::optional<std::string>& paramSet,
                                         const std::string& marker, const Bytes& keyId,
                                         Pkcs11DeviceBase::PublicKeyAlgorithm algorithm,
                                         int signatureSize, const Options& options,
                                         const PrivateKeyBase::KeyUsagePeriod& period) {
    // The mechanisms are read under a short lock that is released before the support check.
    // Generation then locks again and calls getDevice afresh rather than reusing a pointer from
    // the first lock.
    Pkcs11DeviceBase::Mechanisms mechanisms;
    {
        const Lock lock(*m_crypto);
        mechanisms = getDevice(id)->mechanisms();
    }
    // The algorithm value is masked against signSupported. If no bit matches, the token cannot
    // sign with it, and the call fails before the login state is even checked.
    if ((static_cast<uint32_t>(algorithm) & mechanisms.signSupported) == 0) {
        BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
    }
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    return device->generateKeyPair(paramSet, marker, keyId, algorithm, signatureSize, options,
                                   period);
}

// Returns the ids of the keys the device lists for this marker. The device must be in the logged
// state.
std::vector<std::string> QuorvexCore::enumerateKeys(unsigned long id, const std::string& marker) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    return device->enumerateKeys(marker);
}

// Fetches the key object by id and reads its label. A logged-in device is required.
std::string QuorvexCore::getKeyLabel(unsigned long id, const std::string& keyId) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    return device->key(keyId)->label();
}

// The new label is written through the key object that the device returns for this id.
void QuorvexCore::setKeyLabel(unsigned long id, const std::string& keyId,
                              const std::string& label) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    device->key(keyId)->setLabel(label);
}

// Deletes the pair through the device after the login check. Unlike getKeyInfo, this method does
// not check for an empty id here.
void QuorvexCore::deleteKeyPair(unsigned long id, const std::string& keyId) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    device->deleteKeyPair(keyId);
}

// Works the algorithm out from the key object itself, using getPublicKeyAlgorithmFromKey with the
// shared crypto context.
template <>
Pkcs11DeviceBase::PublicKeyAlgorithm
QuorvexCore::getKeyInfo<PrivateKeyBase::ALGORITHM, Pkcs11DeviceBase::PublicKeyAlgorithm>(
    unsigned long id, const std::string& keyId) {
    requireKeyId(keyId);
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    return getPublicKeyAlgorithmFromKey(device->key(keyId), m_crypto);
}

// GOST keys are tested for DERIVE and all other keys for DECRYPT. If that attribute is true the
// key is SIGN_AND_EXCHANGE, otherwise SIGN. For example, a GOST 2012-256 key with DERIVE set gives
// SIGN_AND_EXCHANGE, and an RSA key without DECRYPT gives SIGN.
template <>
Pkcs11DeviceBase::KeySpec QuorvexCore::getKeyInfo<PrivateKeyBase::SPEC, Pkcs11DeviceBase::KeySpec>(
    unsigned long id, const std::string& keyId) {
    requireKeyId(keyId);
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
    const Pkcs11DeviceBase::PublicKeyAlgorithm algorithm =
        getPublicKeyAlgorithmFromKey(key, m_crypto);
    const PrivateKeyBase::Attribute attribute =
        isGost(algorithm) ? PrivateKeyBase::DERIVE : PrivateKeyBase::DECRYPT;
    return key->getAttributeBool(attribute) ? Pkcs11DeviceBase::SIGN_AND_EXCHANGE
                                            : Pkcs11DeviceBase::SIGN;
}

// Returns the usage period stored with the key, which may have neither start nor end.
template <>
PrivateKeyBase::KeyUsagePeriod
QuorvexCore::getKeyInfo<PrivateKeyBase::USAGE_PERIOD, PrivateKeyBase::KeyUsagePeriod>(
    unsigned long id, const std::string& keyId) {
    requireKeyId(keyId);
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    return device->key(keyId)->getUsagePeriod();
}

// A public value is produced only for GOST keys: 64 bytes for 2001 and 2012-256, and 128 bytes for
// 2012-512. Any other key type raises KeyFunctionNotPermittedException. The bytes come from libp11
// and are returned as hex, so a 64-byte value becomes 128 hex characters.
std::string QuorvexCore::getPublicKeyValue(unsigned long id, const std::string& keyId,
                                           const Options&) {
    requireKeyId(keyId);
    const Lock lock(*m_crypto);
    const Libp11Wrapper* libp11 = m_crypto->libp11();
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
    size_t size = 0;
    switch (EVP_PKEY_get_id(key->getEvpPkey())) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256:
            size = 64;
            break;
        case NID_id_GostR3410_2012_512:
            size = 128;
            break;
        default:
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    Bytes value(size, 0);
    // Any result other than 1 from libp11 counts as failure.
    if (libp11->PKCS11_get_public_key_value(key->pkcs11Key(), value.data(), value.size()) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return toHex(value.begin(), value.end());
}

// The certificate is found by its handle, and then the key paired with that certificate. The key's
// id is returned, and an empty handle is rejected before locking.
std::string QuorvexCore::getKeyByCertificate(unsigned long id, const std::string& handle) {
    if (handle.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    return device->key(device->certificate(handle))->id();
}
