// QuorvexCore: token certificates (import, listing, PEM, serial, fields, labels, deletion) and
// the user's system certificate stores.
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include "Certificate.h"
#include "CertificateFields.h"
#include "CertificateHashStore.h"
#include "CryptoBase.h"
#include "Exception.h"
#include "QuorvexCore.h"

namespace {

using Lock = boost::mutex::scoped_lock;

// Rejects an empty handle or certificate text with BadParamsException before any lock is taken.
void requireText(const std::string& text) {
    if (text.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

// The store named by the "storeType" option; a missing option is the page's error, not ours.
CertificateStore::CertificateHashStore openStore(const std::map<std::string, int>& options) {
    // The store type is an integer option that SystemStoreType::fromInt converts. Each call opens
    // a new store object.
    const auto type = options.find("storeType");
    if (type == options.end()) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("No system store type"));
    }
    return CertificateStore::CertificateHashStore(
        CertificateStore::SystemStoreType::fromInt(type->second));
}

}  // namespace

std::string QuorvexCore::importCertificate(unsigned long id, const std::string& certificate,
                                           unsigned long category) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    // Importing needs a logged-in token. The text is parsed into a Certificate with the caller's
    // category before anything reaches the device.
    checkLoggedState(device);
    Certificate parsed(certificate, category);
    return device->importCertificate(parsed);
}

std::vector<std::string> QuorvexCore::enumerateCertificates(unsigned long id,
                                                            unsigned long category) {
    const Lock lock(*m_crypto);
    // Listing needs no login; the device returns the handles for the category.
    return getDevice(id)->enumerateCertificates(category);
}

std::string QuorvexCore::getCertificate(unsigned long id, const std::string& handle) {
    requireText(handle);
    const Lock lock(*m_crypto);
    return getDevice(id)->certificate(handle)->toPem();
}

template <>
std::string QuorvexCore::getCertificateInfo<CertificateBase::SERIAL_NUMBER, std::string>(
    unsigned long id, const std::string& handle) {
    requireText(handle);
    const Lock lock(*m_crypto);
    // The serial comes from the token's certificate record, formatted by serialNumber with ":" as
    // the separator text.
    return getDevice(id)->certificate(handle)->serialNumber(true, ":");
}

CertFields QuorvexCore::parseCertificate(unsigned long id, const std::string& handle) {
    requireText(handle);
    const Lock lock(*m_crypto);
    return certificateFields(*getDevice(id)->certificate(handle));
}

CertFields QuorvexCore::parseCertificateFromString(const std::string& certificate) {
    requireText(certificate);
    const Lock lock(*m_crypto);
    // A certificate given as text is parsed with category 0 and needs no device, yet the crypto
    // lock is still held while its fields are read.
    const boost::shared_ptr<CertificateBase> parsed =
        boost::make_shared<Certificate>(certificate, 0);
    return certificateFields(*parsed);
}

void QuorvexCore::deleteCertificate(unsigned long id, const std::string& handle) {
    const Lock lock(*m_crypto);
    // Deleting, reading a label and setting a label each require a logged-in token.
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    device->deleteCertificate(handle);
}

std::string QuorvexCore::getCertLabel(unsigned long id, const std::string& handle) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    return device->certificate(handle)->label();
}

void QuorvexCore::setCertLabel(unsigned long id, const std::string& handle,
                               const std::string& label) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    // The new label is written through the crypto base's token library handle.
    device->certificate(handle)->setLabel(m_crypto->libp11(), label);
}

std::vector<std::string> QuorvexCore::enumerateStoreCertificates(
    const std::map<std::string, int>& options) {
    // System store calls take no crypto lock and touch no device.
    return openStore(options).enumerateCertificates();
}

std::string QuorvexCore::getStoreCertificate(const std::string& handle,
                                             const std::map<std::string, int>& options) {
    return openStore(options).getCertificate(handle);
}
