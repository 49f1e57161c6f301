// Store certificates named by handle.
#include "CertificateHashStore.h"

#include <boost/throw_exception.hpp>

#include <algorithm>

#include "Certificate.h"
#include "Exception.h"

namespace CertificateStore {

// The store kind is passed to the system store implementation, which this object owns alone
// through m_store.
CertificateHashStore::CertificateHashStore(SystemStoreType type)
    : m_store(std::make_unique<CertificateSystemStoreImpl>(type)) {}

std::vector<std::string> CertificateHashStore::enumerateCertificates() const {
    std::vector<std::string> handles;
    // Each certificate the system store lists becomes one handle, in the store's order; an empty
    // store gives an empty vector.
    for (const openssl::X509Ptr& certificate : m_store->enumerateCertificates()) {
        handles.push_back(Certificate::makeHandle(*certificate));
    }
    return handles;
}

std::string CertificateHashStore::getCertificate(const std::string& handle) const {
    const boost::array<unsigned char, 20> digest = Certificate::parseHandle(handle);
    std::array<unsigned char, 20> sha1{};
    // findCertificates takes a std::array, so the 20-byte digest from the handle is copied over
    // byte for byte.
    std::copy(digest.begin(), digest.end(), sha1.begin());
    const std::vector<openssl::X509Ptr> matches = m_store->findCertificates(sha1);
    // With no match, the caller gets CertificateNotFoundException carrying the handle it asked
    // for.
    if (matches.empty()) {
        BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle(handle));
    }
    // When several certificates match, only the first one is returned, as PEM text.
    return Certificate(*matches.front(), 0).toPem();
}

}  // namespace CertificateStore
