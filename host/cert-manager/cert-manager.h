// The trust store of tvlink: which remote servers the proxy accepts. Holds the trust anchors
// (X509_STORE) and the intermediate GOST CAs offered to chain building. Built once at start-up;
// the control service calls update() before each new TLS context; the TLS context keeper reads
// store() when it builds a context and intermediates() during every peer-chain verification.
#pragma once

#include <memory>

#include <openssl/x509_vfy.h>

#include "tv/openssl_handles.h"
#include "system-store.h"
#include "trust-store.h"

// Where the trust store gets its contents.
struct CertManagerHelper {
    static openssl::X509StorePtr makeTrustStore() { return ::makeTrustStore(); }
    static CertificateList readIntermediateCerts() { return ::readIntermediateCerts(); }
};

template <typename Helper>
class CertManagerTemplate {
public:
    using Intermediates = std::shared_ptr<const CertificateList>;

    // Builds both parts; a failure of either leaves the constructor.
    CertManagerTemplate();
    CertManagerTemplate(const CertManagerTemplate&) = delete;
    CertManagerTemplate& operator=(const CertManagerTemplate&) = delete;

    // Rebuilds the store, then the intermediates; each part is installed only when it was built.
    // Never throws: a failure is logged and the previous part serves on.
    void update() noexcept;

    // The trust anchors (no new reference): valid until the next update(). A TLS context takes
    // its own reference, so replacing the store never affects a context already built.
    X509_STORE* store() const { return m_store.get(); }

    // The intermediate list as of now. update() replaces the list as a whole and never changes
    // one in use: a verification on another thread holds the snapshot it got for as long as it
    // walks it, and its certificates stay alive until the last holder lets go.
    Intermediates intermediates() const { return std::atomic_load(&m_intermediates); }

private:
    openssl::X509StorePtr m_store;
    Intermediates m_intermediates;
};

extern template class CertManagerTemplate<CertManagerHelper>;
