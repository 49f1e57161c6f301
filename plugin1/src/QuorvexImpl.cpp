#include "plugin1/QuorvexImpl.h"

#include "Exception.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace plugin1 {

namespace {

// An operation the core cannot do yet: the internal error, with the operation named for the log.
[[noreturn]] void notAvailable(const char* operation) {
    BOOST_THROW_EXCEPTION(InternalErrorException()
                          << tag_comment(std::string(operation) + " is not available yet"));
}

}  // namespace

QuorvexImpl::QuorvexImpl(Crypto* crypto) : m_crypto(crypto) {}

std::string QuorvexImpl::authenticate(ulong, const std::string&, const std::string&) {
    notAvailable("authenticate");
}

void QuorvexImpl::changePin(ulong, const OptString&, const OptString&, const FB::VariantMap&) {
    notAvailable("changePin");
}

std::string QuorvexImpl::cmsDecrypt(ulong, const std::string&, const std::string&,
                                    const FB::VariantMap&) {
    notAvailable("cmsDecrypt");
}

std::string QuorvexImpl::cmsEncrypt(ulong, const std::string&, const FB::variant&,
                                    const std::string&, const FB::VariantMap&) {
    notAvailable("cmsEncrypt");
}

std::string QuorvexImpl::createBinaryFile(ulong, const std::string&, const std::string&, bool) {
    notAvailable("createBinaryFile");
}

std::string QuorvexImpl::createPkcs10(ulong, const std::string&, const FB::VariantList&,
                                      const FB::VariantMap&, const FB::variant&) {
    notAvailable("createPkcs10");
}

std::string QuorvexImpl::createTsRequest(const std::string&, ulong, ulong, const FB::VariantMap&) {
    notAvailable("createTsRequest");
}

void QuorvexImpl::deleteBinaryFile(ulong, const std::string&) {
    notAvailable("deleteBinaryFile");
}

void QuorvexImpl::deleteCertificate(ulong, const std::string&) {
    notAvailable("deleteCertificate");
}

void QuorvexImpl::deleteKeyPair(ulong, const std::string&) {
    notAvailable("deleteKeyPair");
}

std::string QuorvexImpl::derive(ulong, const std::string&, const std::string&,
                                const FB::VariantMap&) {
    notAvailable("derive");
}

std::string QuorvexImpl::digest(ulong, ulong, const std::string&, const FB::VariantMap&) {
    notAvailable("digest");
}

FB::StringList QuorvexImpl::enumerateBinaryFiles(ulong) {
    notAvailable("enumerateBinaryFiles");
}

FB::StringList QuorvexImpl::enumerateCertificates(ulong, ulong) {
    notAvailable("enumerateCertificates");
}

FB::StringList QuorvexImpl::enumerateStoreCertificates(const FB::VariantMap&) {
    notAvailable("enumerateStoreCertificates");
}

FB::variant QuorvexImpl::enumerateDevices(const boost::optional<FB::variant>&) {
    notAvailable("enumerateDevices");
}

FB::StringList QuorvexImpl::enumerateKeys(ulong, const std::string&) {
    notAvailable("enumerateKeys");
}

void QuorvexImpl::formatToken(ulong, const FB::VariantMap&) {
    notAvailable("formatToken");
}

std::string QuorvexImpl::generateKeyPair(ulong, const OptString&, const std::string&,
                                         const FB::VariantMap&) {
    notAvailable("generateKeyPair");
}

std::string QuorvexImpl::getCertificate(ulong, const std::string&) {
    notAvailable("getCertificate");
}

std::string QuorvexImpl::getStoreCertificate(const std::string&, const FB::VariantMap&) {
    notAvailable("getStoreCertificate");
}

FB::variant QuorvexImpl::getCertificateInfo(ulong, const std::string&, ulong) {
    notAvailable("getCertificateInfo");
}

std::string QuorvexImpl::getCertLabel(ulong, const std::string&) {
    notAvailable("getCertLabel");
}

FB::variant QuorvexImpl::getDeviceInfo(ulong, ulong) {
    notAvailable("getDeviceInfo");
}

std::string QuorvexImpl::getDeviceLabel(ulong) {
    notAvailable("getDeviceLabel");
}

std::string QuorvexImpl::getDeviceModel(ulong) {
    notAvailable("getDeviceModel");
}

FB::variant QuorvexImpl::getDeviceType(ulong) {
    notAvailable("getDeviceType");
}

FB::variant QuorvexImpl::getJournal(ulong, const std::string&, const FB::VariantMap&) {
    notAvailable("getJournal");
}

std::string QuorvexImpl::getKeyByCertificate(ulong, const std::string&) {
    notAvailable("getKeyByCertificate");
}

std::string QuorvexImpl::getKeyLabel(ulong, const std::string&) {
    notAvailable("getKeyLabel");
}

FB::variant QuorvexImpl::getKeyInfo(ulong, const std::string&, ulong) {
    notAvailable("getKeyInfo");
}

std::string QuorvexImpl::getPublicKeyValue(ulong, const std::string&, const FB::VariantMap&) {
    notAvailable("getPublicKeyValue");
}

FB::variant QuorvexImpl::getBinaryFileInfo(ulong, const std::string&, ulong) {
    notAvailable("getBinaryFileInfo");
}

std::string QuorvexImpl::importCertificate(ulong, const std::string&, ulong) {
    notAvailable("importCertificate");
}

void QuorvexImpl::login(ulong, const std::string&) {
    notAvailable("login");
}

void QuorvexImpl::logout(ulong) {
    notAvailable("logout");
}

FB::VariantMap QuorvexImpl::parseCertificate(ulong, const std::string&) {
    notAvailable("parseCertificate");
}

FB::VariantMap QuorvexImpl::parseCertificateFromString(const std::string&) {
    notAvailable("parseCertificateFromString");
}

std::string QuorvexImpl::rawSign(ulong, const std::string&, const std::string&,
                                 const FB::VariantMap&) {
    notAvailable("rawSign");
}

std::string QuorvexImpl::readBinaryFile(ulong, const std::string&) {
    notAvailable("readBinaryFile");
}

bool QuorvexImpl::removePin(ulong) {
    notAvailable("removePin");
}

void QuorvexImpl::savePin(ulong) {
    notAvailable("savePin");
}

void QuorvexImpl::setCertLabel(ulong, const std::string&, const std::string&) {
    notAvailable("setCertLabel");
}

void QuorvexImpl::setKeyLabel(ulong, const std::string&, const std::string&) {
    notAvailable("setKeyLabel");
}

std::string QuorvexImpl::sign(ulong, const std::string&, const std::string&, ulong,
                              const FB::VariantMap&) {
    notAvailable("sign");
}

void QuorvexImpl::unblockUserPin(ulong, const std::string&) {
    notAvailable("unblockUserPin");
}

bool QuorvexImpl::verify(ulong, const std::string&, const FB::VariantMap&) {
    notAvailable("verify");
}

bool QuorvexImpl::verifyTsResponse(ulong, const std::string&, const std::string&, ulong,
                                   const FB::VariantMap&) {
    notAvailable("verifyTsResponse");
}

}  // namespace plugin1
