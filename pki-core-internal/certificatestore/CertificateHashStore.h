// CertificateStore::CertificateHashStore: a system certificate store whose certificates are named
// by their certificate handles and handed out as PEM. Made per store operation of the core; needs
// no token and no core lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CertificateSystemStoreImpl.h"

namespace CertificateStore {

class CertificateHashStore {
public:
    explicit CertificateHashStore(SystemStoreType type);

    // Handles of every certificate of the store.
    std::vector<std::string> enumerateCertificates() const;
    // The PEM of the certificate the handle names; CertificateNotFoundException when none.
    std::string getCertificate(const std::string& handle) const;

private:
    std::unique_ptr<CertificateSystemStoreImpl> m_store;
};

}  // namespace CertificateStore
