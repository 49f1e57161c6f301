// CertificateStore::CertificateSystemStoreImpl: read-only access to one system certificate
// store. On Linux a store is a folder of PEM or DER files, $TV_CERT_STORE_DIR/<NAME> (by default
// $XDG_CONFIG_HOME/tavinel/cert-stores/<NAME>), read in file-name order; "ROOT" also reads the
// system CA folder ($TV_SYSTEM_CA_DIR, default /etc/ssl/certs; empty for none). The host reads
// the same folders.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "SystemStoreType.h"
#include "tv/openssl_handles.h"

namespace CertificateStore {

class CertificateFileCache;

class CertificateSystemStoreImpl {
public:
    // WinapiException "Can not open store" when none of the store's folders can be opened.
    explicit CertificateSystemStoreImpl(SystemStoreType type);

    // Every certificate of the store once, files in name order, certificates in file order; a
    // PEM block that holds no certificate is skipped and logged. WinapiException when a file of
    // the store's own folder cannot be read or is larger than kLargestCertificateFile,
    // OpensslException when one holds no certificate; such a file of the system CA folder is
    // skipped and logged (once while it stays as it is). A file unchanged since the last listing
    // is not read again.
    std::vector<openssl::X509Ptr> enumerateCertificates() const;
    // The store's certificates whose SHA-1 digest is the one given.
    std::vector<openssl::X509Ptr> findCertificates(const std::array<unsigned char, 20>& sha1) const;

private:
    std::vector<std::string> m_folders;
    std::string m_systemFolder;  // among m_folders for ROOT; empty otherwise
    std::shared_ptr<CertificateFileCache> m_cache;
};

}  // namespace CertificateStore
